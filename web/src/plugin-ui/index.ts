// What plugins draw, as the pages show it. Screens take these; the frame starts the store.
export { PluginTree, FormValues } from "./Renderer";
export { PluginSections, PluginSettingsPanel, PluginPageSurface, useHasPluginSettings, pageTarget, PAGE_GONE } from "./Surfaces";
export { PluginDialogs } from "./Modals";
export { PluginWindowView, WAITING } from "./PluginWindowView";
export { startPluginFrame, PLUGIN_FRAME_EVENTS, type PluginFrameParts } from "./frame";
export { cantDo, type AppCall, type AppCallHandler, type AppCallKinds } from "./appCalls";
