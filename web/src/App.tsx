import { useEffect, useState } from "react";
import { getDashboardState } from "./bridge";
import type { DashboardState, ErrorRecord } from "./types";

export default function App() {
  const [dashboard, setDashboard] = useState<DashboardState | null>(null);
  const [error, setError] = useState<ErrorRecord | null>(null);

  useEffect(() => {
    let live = true;
    getDashboardState().then(
      (result) => live && setDashboard(result),
      (record: ErrorRecord) => live && setError(record),
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <div className="page">
      <main className="main">
        {error && <p>{error.summary}</p>}
        <ul>
          {dashboard?.plugins.map((plugin) => (
            <li key={plugin.pluginId}>{plugin.displayName}</li>
          ))}
        </ul>
      </main>
    </div>
  );
}
