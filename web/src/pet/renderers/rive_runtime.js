// The Rive canvas runtime, loading its WebAssembly module from the files bundled with the pages:
// the pet window never fetches anything from the network. The loader is pointed at the bundle
// here, before anything else can touch the runtime.

import { Rive, RuntimeLoader, StateMachineInputType } from '@rive-app/canvas';
import wasmUrl from '@rive-app/canvas/rive.wasm?url';
import fallbackWasmUrl from '@rive-app/canvas/rive_fallback.wasm?url';

RuntimeLoader.setWasmUrl(wasmUrl);
RuntimeLoader.setWasmFallbackUrl(fallbackWasmUrl);

// Assets a file refers to are never looked up on the maker's servers either.
export function createRive(options) {
  return new Rive({ enableRiveAssetCDN: false, ...options });
}

export { StateMachineInputType };
