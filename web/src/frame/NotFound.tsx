import { sidebarEntries } from "./routes";
import { navigate } from "../app/router";
import { AppLink } from "../ui";

export function notFoundLine(path: string): string {
  return "It may have moved in an update" + (path !== "/" ? ` (we looked for ${path})` : "") + ". Everything else is where you left it.";
}

export function NotFound(props: { path: string }) {
  return (
    <div className="notfound">
      <div>
        <div className="code">404</div>
        <div className="muted small">No signal</div>
      </div>
      <h1>This screen isn't here</h1>
      <p className="muted">{notFoundLine(props.path)}</p>
      <div className="actions">
        <button className="primary" onClick={() => navigate("/")}>
          Go to Home
        </button>
        <button onClick={() => window.history.back()}>Go back</button>
      </div>
      <ul>
        {sidebarEntries()
          .filter((e) => e.route !== "/")
          .map((e) => (
            <li key={e.route}>
              <AppLink to={e.route}>{e.label}</AppLink>
            </li>
          ))}
      </ul>
    </div>
  );
}
