import { currentWindow, invoke } from '../shared/native.js';

// Stand-in content of the room window until the room page lands.
const room = document.getElementById('room');
room.textContent = `window ${currentWindow().label}`;
invoke('get_state').then(
  (state) => console.log(`[probe] room get_state resolved ${JSON.stringify(state).slice(0, 80)}`),
  (error) => console.log(`[probe] room get_state rejected ${error}`),
);
