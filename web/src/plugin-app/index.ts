// What running plugins add to the main window: pages, commands, menu items and decorations.
export { PluginSidebarPages, CommandPalette, runCommand } from "./PluginApp";
export { PluginContextMenu, type FindChat } from "./ContextMenu";
export { ViewerDecorations, ChatMessageMenu, useNameColor } from "./ChatExtras";
export { viewerKey, pluginChatMessage } from "./chat";
export {
  pluginPages,
  paletteCommands,
  contextMenuItems,
  chatMenuItems,
  decorationsOf,
  pageAddress,
  type MenuPlace,
  type MenuItem,
  type Decoration,
} from "./items";
export { PLUGIN_APP_CALLS, setSpeechForTests, usePermissionAsks } from "./appCalls";
export { PermissionAskDialog } from "./PermissionAsk";
export { pluginGoalOverlays, mirrorGoals, connectGoals, usePluginGoals, GOAL_ERROR } from "./goals";
export { OauthAskDialog } from "./OauthAsk";
