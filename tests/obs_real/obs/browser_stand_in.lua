-- A source kind named as OBS's browser source, for an OBS built without it (Debian's): the
-- overlays are placed into OBS as this kind, so the tests can see where OBS puts them. It keeps
-- the settings it is given (the address, the size) and draws nothing.
obs = obslua

local source = {
  id = "browser_source",
  type = obs.OBS_SOURCE_TYPE_INPUT,
  output_flags = obs.OBS_SOURCE_VIDEO,
}

function source.get_name() return "Browser (test stand-in)" end

function source.get_defaults(settings)
  obs.obs_data_set_default_string(settings, "url", "")
  obs.obs_data_set_default_int(settings, "width", 800)
  obs.obs_data_set_default_int(settings, "height", 600)
end

function source.create(settings, _)
  local data = {}
  source.update(data, settings)
  return data
end

function source.update(data, settings)
  data.width = obs.obs_data_get_int(settings, "width")
  data.height = obs.obs_data_get_int(settings, "height")
end

function source.destroy(_) end
function source.get_width(data) return data.width end
function source.get_height(data) return data.height end
function source.video_render(_, _) end

function script_description() return "Stands in for the browser source in the tests." end

obs.obs_register_source(source)
