import * as T from "@radix-ui/react-toast";
import { dismissToast, useToasts } from "../app/toasts";
import { Check, CircleAlert, TriangleAlert } from "./icons";

/** The toasts of the window, bottom right; each goes after its time, or when closed or acted on. */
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
          {t.kind === "error" ? (
            <CircleAlert aria-hidden="true" size={16} />
          ) : t.kind === "warning" ? (
            <TriangleAlert aria-hidden="true" size={16} />
          ) : t.kind === "success" ? (
            <Check aria-hidden="true" size={16} />
          ) : null}
          <div className="grow">
            {t.title ? <T.Title className="toast-title">{t.title}</T.Title> : null}
            <T.Description>{t.text}</T.Description>
            {t.actions?.length ? (
              <div className="toast-actions">
                {t.actions.map((a, i) => (
                  <T.Action
                    key={i}
                    altText={a.label}
                    className="small"
                    onClick={() => {
                      dismissToast(t.id);
                      a.run();
                    }}
                  >
                    {a.label}
                  </T.Action>
                ))}
              </div>
            ) : null}
          </div>
          <T.Close className="link small" aria-label="Dismiss">
            Close
          </T.Close>
        </T.Root>
      ))}
      <T.Viewport className="toasts" />
    </T.Provider>
  );
}
