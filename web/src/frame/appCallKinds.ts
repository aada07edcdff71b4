// The kinds of plugin call into the app that this version carries out, by kind name. Each feature
// that serves one adds its handler here; any other kind is answered with a "can't do" sentence.
import type { AppCallKinds } from "../plugin-ui";

export const APP_CALL_KINDS: AppCallKinds = {};
