// node set_volume.mjs URL ROUNDS: times each awaited SetInputVolume on one connection.
import { timeCalls } from './timing.mjs';

await timeCalls((obs, i) => obs.call('SetInputVolume', { inputName: 'Mic/Aux', inputVolumeDb: -(i % 60) }));
