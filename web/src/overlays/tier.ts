// The machine's tier: how much the overlays may draw on this computer. Measured with
// `system_profile` at most once a week (or when the OBS Tools screen asks), kept in "tyx.pcTier".
import { invoke } from "../bridge";
import { pageStorage } from "../storage/keys";
import type { Perf } from "../overlay-host/payload";

export const TIER_KEY = "tyx.pcTier";
export const TIER_MAX_AGE_MS = 604_800_000;
export type Tier = "low" | "mid" | "high";
const TIERS: readonly Tier[] = ["low", "mid", "high"];

const GB = 1024 ** 3;

interface Profile {
  logicalCores?: unknown;
  memoryBytes?: unknown;
  gpus?: unknown;
}
const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

/**
 * The tier of a `SystemProfile`. A machine that told nothing (the collection failed: no cores,
 * no memory) counts as "mid", so a failed reading neither starves nor overloads the overlays.
 */
export function tierOf(p: Profile | null | undefined): Tier {
  const cores = n(p?.logicalCores);
  const memory = n(p?.memoryBytes);
  if (cores === 0 && memory === 0) return "mid";
  const vram = Array.isArray(p?.gpus) ? Math.max(0, ...p.gpus.map((g: { dedicatedBytes?: unknown }) => n(g?.dedicatedBytes))) : 0;
  if (cores >= 12 && memory >= 15 * GB && vram >= 4 * GB) return "high";
  if (cores >= 6 && memory >= 7.5 * GB) return "mid";
  return "low";
}

export interface StoredTier { tier: Tier; checkedAt: number }

export function storedTier(storage = pageStorage()): StoredTier | null {
  try {
    const v = JSON.parse(storage?.getItem(TIER_KEY) ?? "null") as Partial<StoredTier> | null;
    if (v && TIERS.includes(v.tier as Tier) && typeof v.checkedAt === "number" && Number.isFinite(v.checkedAt))
      return { tier: v.tier as Tier, checkedAt: v.checkedAt };
  } catch {
    /* unreadable: measured again */
  }
  return null;
}

let measuring: Promise<Tier> | null = null;

/**
 * The machine's tier, measured again when none is stored, the stored one is unreadable or older
 * than a week, or `fresh` asks; one measurement at a time.
 */
export function refreshTier(fresh = false, now = () => Date.now()): Promise<Tier> {
  const kept = storedTier();
  if (!fresh && kept && now() - kept.checkedAt < TIER_MAX_AGE_MS && kept.checkedAt <= now()) return Promise.resolve(kept.tier);
  measuring ??= invoke<Profile>("system_profile")
    .then((p) => {
      const tier = tierOf(p);
      try {
        pageStorage()?.setItem(TIER_KEY, JSON.stringify({ tier, checkedAt: now() }));
      } catch {
        /* kept for this session only */
      }
      return tier;
    })
    .catch(() => kept?.tier ?? "mid")
    .finally(() => (measuring = null));
  return measuring;
}

/** What each tier lets the overlays draw, as the streamer reads it. */
export const TIER_NAMES: Record<Tier, string> = { low: "Light effects", mid: "Most effects", high: "Every effect" };

/** The tier as it is now, without measuring. */
export const currentTier = (): Tier => storedTier()?.tier ?? "mid";

/** What an overlay may draw on a machine of each tier. */
export const TIER_PERF: Record<Tier, Perf> = {
  high: { level: "quality", fps: 60, quality: { effects: "full", particles: 1, still: false } },
  mid: { level: "balanced", fps: 30, quality: { effects: "lite", particles: 0.5, still: false } },
  low: { level: "saver", fps: 15, quality: { effects: "minimal", particles: 0.2, still: true } },
};

export function resetTierForTests(): void {
  measuring = null;
}
