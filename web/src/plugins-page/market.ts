// Plugins from the marketplace (the cloud's plugin routes): the listings, installing one as a
// package of text files, and publishing one of the user's own plugins.
import { failureText, invoke } from "../bridge";
import { apiRequest } from "../bridge/api";
import { replacePlugin, type PluginInfo } from "./store";

export interface Listing {
  id: string;
  pluginId: string;
  name: string;
  version: string;
  description: string;
  publisher: string;
  verified: boolean;
}

interface PackageFile {
  path: string;
  content: string;
}

export async function loadListings(): Promise<Listing[]> {
  const r = await apiRequest<{ plugins?: Listing[] }>("GET", "/api/v1/plugins");
  return Array.isArray(r?.plugins) ? r.plugins : [];
}

/** The user's own listings, the ones they published. */
export async function loadMyListings(): Promise<Listing[]> {
  const r = await apiRequest<{ plugins?: Listing[] }>("GET", "/api/v1/plugins/mine");
  return Array.isArray(r?.plugins) ? r.plugins : [];
}

/** Downloads a listing's files and installs them; the failure's text, or null. */
export async function installListing(id: string): Promise<string | null> {
  try {
    const r = await apiRequest<{ plugin: Listing & { files: PackageFile[] } }>("GET", "/api/v1/plugins/" + encodeURIComponent(id));
    const p = r.plugin;
    const info = await invoke<PluginInfo>("plugin_install", {
      package: { id: p.pluginId, version: p.version, listingId: p.id, publisher: p.publisher, verified: p.verified === true, files: p.files },
    });
    replacePlugin(info);
    return null;
  } catch (e) {
    return failureText(e instanceof Error ? e.message : e);
  }
}

/** Packages one of the user's plugins and publishes it; what to tell the user. */
export async function publishPlugin(p: PluginInfo): Promise<string> {
  let pkg: { files: PackageFile[]; skipped: string[] };
  try {
    pkg = await invoke<{ files: PackageFile[]; skipped: string[] }>("plugin_package", { id: p.id });
  } catch (e) {
    return "Couldn't package it: " + failureText(e);
  }
  try {
    await apiRequest("POST", "/api/v1/plugins", {
      pluginId: p.id, name: p.name, version: p.version, description: p.description ?? "", files: pkg.files,
    });
  } catch (e) {
    return "Couldn't publish it: " + failureText(e instanceof Error ? e.message : e);
  }
  const left = pkg.skipped.length ? ` Left out: ${pkg.skipped.join(", ")}.` : "";
  return `Published ${p.name} ${p.version}.${left}`;
}
