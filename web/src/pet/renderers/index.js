// The pet window's renderers (see pet_renderer.js for the operations they share).
export { JellyPet } from './jelly_pet.js';
export { PenguinPet } from './penguin_pet.js';
export { ModelPet } from './model_pet.js';
export { VideoSkin } from './video_skin.js';
export { RiveSkin } from './rive_skin.js';
