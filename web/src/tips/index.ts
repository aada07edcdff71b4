export { TipsCards } from "./TipsCards";
export { startTips, takeTip, useTips } from "./store";
export { startKofi } from "./kofi";
