import * as native from '../shared/native.js';
import { drawSquare, probeBridge } from './bridge_probe.js';

const status = document.getElementById('status');
const log = (line) => {
  console.log(`[probe] ${line}`);
  status.textContent = line;
};

const drawn = drawSquare(document.getElementById('pet'));
log(drawn.webgl ? `webgl ok ${drawn.renderer}` : 'webgl unavailable');
probeBridge(native, log);
