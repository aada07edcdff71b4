import { useState } from "react";
import { Tv } from "../ui/icons";

/**
 * A stream's thumbnail; without one, or when it can't be loaded, a placeholder of the same size,
 * so that rows keep their shape and no broken-picture mark shows.
 */
export function Thumb(props: { src?: string | null }) {
  const [failed, setFailed] = useState<string | null>(null);
  if (!props.src || failed === props.src)
    return (
      <div className="thumb thumb-missing" role="img" aria-label="No thumbnail">
        <Tv aria-hidden="true" size={20} strokeWidth={1.75} />
      </div>
    );
  return <img className="thumb" src={props.src} alt="" onError={() => setFailed(props.src ?? null)} />;
}
