export { addActivity, clearActivity, sendActivity, useActivity, type ActivityEvent } from "./store";
