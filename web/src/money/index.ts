export { startMoney, moneyRecord } from "./mirror";
export { BASE, COMMON, MONEY_KEY, RATES_EVERY_MS, RATES_FAILED, currencyName, isCode, loadRates, offeredCodes, readRates, useMoney, type Rates } from "./store";
