// The skin probe: a folder skin with a .riv file but no manifest is opened off screen, everything
// in it (artboards, animations, state machines and their inputs) goes into a draft manifest that
// the native side stores beside the file, and the pet says where it is. The pet keeps the renderer
// it had.

import { holdExpression, setEmotion } from '../page_state.js';
import { bufferOf, loadRuntime } from './rive_skin.js';
import { draftReport, fileName } from './rive_manifest.js';

export const PROBE_LOAD_FAILED_LINE = '这件衣服我看不懂…（riv 加载失败）';
export const draftSavedLine = (path) => `新衣服我研究好了！说明书草稿：${fileName(path)}`;

// Resolves when the probe is over, whatever happened.
export async function probeSkin({ skinId, riv, page, bubble, invoke, doc = globalThis.document, log = console.warn }) {
  let runtime;
  try {
    runtime = await loadRuntime();
  } catch (error) {
    log('probe failed', error);
    bubble.show(PROBE_LOAD_FAILED_LINE, 4000);
    return;
  }
  const { createRive, StateMachineInputType } = runtime;
  return new Promise((finish) => {
    let rive = null;
    let over = false;
    const end = () => {
      if (over) return;
      over = true;
      // The runtime calls back from inside the instance: clean it up once that has returned.
      queueMicrotask(() => {
        try {
          rive?.cleanup();
        } catch (error) {
          log('probe cleanup failed', error);
        }
        finish();
      });
    };
    const onLoad = async () => {
      if (over) return;
      try {
        const draft = draftReport(rive.contents, StateMachineInputType);
        const path = await invoke('save_skin_draft', { skinId, draft });
        bubble.show(draftSavedLine(path), 6000);
        setEmotion(page, 'thinking', 0.7);
        holdExpression(page, 2500);
      } catch (error) {
        log('probe failed', error);
      }
      end();
    };
    const onLoadError = () => {
      if (over) return;
      bubble.show(PROBE_LOAD_FAILED_LINE, 4000);
      end();
    };
    try {
      const canvas = doc.createElement('canvas');
      canvas.width = 1;
      canvas.height = 1;
      rive = createRive({ buffer: bufferOf(riv), canvas, autoplay: false, onLoad, onLoadError });
    } catch (error) {
      log('probe failed', error);
      onLoadError();
    }
  });
}
