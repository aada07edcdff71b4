import * as T from "@radix-ui/react-toast";
import { dismissToast, useToasts } from "../app/toasts";
import { Check, CircleAlert } from "./icons";

/** The toasts of the window, bottom right; each goes after its time, or when closed. */
export function Toasts() {
  const toasts = useToasts((s) => s.toasts);
  return (
    <T.Provider swipeDirection="right" label="Notifications">
      {toasts.map((t) => (
        <T.Root
          key={t.id}
          className={`toast ${t.kind}`}
          duration={t.ms}
          type={t.kind === "error" ? "foreground" : "background"}
          onOpenChange={(open) => !open && dismissToast(t.id)}
        >
          {t.kind === "error" ? <CircleAlert aria-hidden="true" size={16} /> : t.kind === "success" ? <Check aria-hidden="true" size={16} /> : null}
          <T.Description className="grow">{t.text}</T.Description>
          <T.Close className="link small" aria-label="Dismiss">
            Close
          </T.Close>
        </T.Root>
      ))}
      <T.Viewport className="toasts" />
    </T.Provider>
  );
}
