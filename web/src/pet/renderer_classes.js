// How the page builds each renderer class. The one place that knows the renderers' modules and
// constructors. The dog's module brings three.js, four fifths of the page's script, which costs
// the web process some MiB once evaluated: it loads only when the dog is chosen.

import { JellyPet } from './renderers/jelly_pet.js';
import { PenguinPet } from './renderers/penguin_pet.js';
import { LazyRenderer } from './renderers/pet_renderer.js';
import { RiveSkin } from './renderers/rive_skin.js';
import { VideoSkin } from './renderers/video_skin.js';

export const rendererFactories = {
  ModelPet: ({ modelBytes = null } = {}, { onBroken } = {}) =>
    new LazyRenderer({ load: () => import('./renderers/model_pet.js'), make: ({ ModelPet }) => new ModelPet({ modelBytes }), onBroken }),
  JellyPet: () => new JellyPet(),
  PenguinPet: () => new PenguinPet(),
  VideoSkin: ({ clipNames = [], onFailure } = {}) => new VideoSkin({ clipNames, onFailure }),
  RiveSkin: ({ manifest, riv, onFailure }) => new RiveSkin({ manifest, riv, onFailure }),
};
