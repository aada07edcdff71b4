// node set_scene.mjs URL ROUNDS: times each awaited SetCurrentProgramScene on one connection,
// switching between the scenes "A" and "B" as the core's round-trip bench does.
import { timeCalls } from './timing.mjs';

const scene = (i) => (i % 2 === 0 ? 'B' : 'A');
await timeCalls((obs, i) => obs.call('SetCurrentProgramScene', { sceneName: scene(i) }));
