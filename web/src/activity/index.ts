export { addActivity, clearActivity, sendActivity, useActivity, type ActivityEvent } from "./store";
export { chatActivity, feedActivityFromChat } from "./fromChat";
