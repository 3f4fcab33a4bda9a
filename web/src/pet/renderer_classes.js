// How the page builds each renderer class. The one place that knows the renderers' modules and
// constructors.

import { JellyPet, ModelPet, PenguinPet, RiveSkin, VideoSkin } from './renderers/index.js';

export const rendererFactories = {
  ModelPet: ({ modelBytes = null } = {}) => new ModelPet({ modelBytes }),
  JellyPet: () => new JellyPet(),
  PenguinPet: () => new PenguinPet(),
  VideoSkin: ({ clipNames = [], onFailure } = {}) => new VideoSkin({ clipNames, onFailure }),
  RiveSkin: ({ manifest, riv, onFailure }) => new RiveSkin({ manifest, riv, onFailure }),
};
