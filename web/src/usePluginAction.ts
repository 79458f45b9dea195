// The state of the page's plugin actions: which plugin's action runs, its
// progress, and the end of the action started last.

import { useCallback, useEffect, useRef, useState } from "react";
import { applyPluginAction, asErrorRecord, onPluginProgress } from "./bridge";
import { lookup } from "./lookup";
import type { ActionEnd } from "./components/PluginRow";
import type { Asker } from "./outcome";
import type { ErrorRecord, InstallProgress } from "./types";

/** How a load of the plugin list answers what asked for it (see App). */
export interface ReloadOptions {
  /** Its success leaves the error banner alone while this holds for the error shown. */
  keepError?: (shown: ErrorRecord) => boolean;
  /** The list is the answer to what asked for it (else only a failure is). */
  answers?: boolean;
}

export interface PluginActionNeeds {
  /**
   * Loads the dashboard again; after a successful action, before it ends.
   * Its failure is shown as asked for by `asker`.
   */
  reloadDashboard: (asker?: Asker | null, options?: ReloadOptions) => Promise<boolean>;
  /** Loads the activity log again; as each action ends. */
  reloadActivity: () => Promise<void>;
  /**
   * Shows an error or a notice as the outcome of what `asker` asked for, or
   * none (null).
   */
  showError: (error: ErrorRecord | null, asker?: Asker) => void;
  showNotice: (notice: string | null, asker?: Asker) => void;
  /** Notes where the focus is as `asker` asks for something. */
  ask: (asker: Asker) => void;
}

/**
 * Runs plugin actions and follows their progress events, from the start-up
 * of the page on. The functions in `needs` stay the same from render to
 * render.
 */
export function usePluginAction(needs: PluginActionNeeds) {
  const { reloadDashboard, reloadActivity, showError, showNotice, ask } = needs;
  const [busyPluginId, setBusyPluginId] = useState<string | null>(null);
  // How many actions of each plugin have ended: a version list open on a
  // plugin loads again when one more has (its relations may have changed).
  const [settled, setSettled] = useState<Readonly<Record<string, number>>>({});
  const [progress, setProgress] = useState<InstallProgress | null>(null);
  // Only the plugin whose action runs gets its progress events through.
  const actionTarget = useRef<string | null>(null);
  // The action started last, and the end of it once it has ended: its row
  // may then take back the focus that the action took from it.
  const lastAction = useRef<ActionEnd | null>(null);
  const [actionEnd, setActionEnd] = useState<ActionEnd | null>(null);
  // When each action started and each failure was shown, on one count, so
  // that the reload after a success can tell the failures of other actions
  // that came while it ran: it leaves those in the error banner.
  const moments = useRef(0);
  const failedAt = useRef(new WeakMap<ErrorRecord, number>());

  // Start-up: the progress subscription.
  useEffect(() => {
    let live = true;
    let stop: (() => Promise<void>) | null = null;
    const stopQuietly = (fn: () => Promise<void>) => {
      fn().catch(() => {});
    };
    onPluginProgress((payload) => {
      if (!live || typeof payload !== "object" || payload === null) return;
      if (actionTarget.current !== null && payload.pluginId === actionTarget.current) {
        setProgress(payload);
      }
    }).then(
      (stopListening) => {
        if (live) stop = stopListening;
        else stopQuietly(stopListening);
      },
      () => {},
    );
    return () => {
      live = false;
      if (stop) stopQuietly(stop);
    };
  }, []);

  const runPluginAction = useCallback(
    async (pluginId: string, action: string, version?: string | null) => {
      const started: ActionEnd = { pluginId };
      const startedAt = ++moments.current;
      lastAction.current = started;
      actionTarget.current = pluginId;
      setBusyPluginId(pluginId);
      setProgress({ pluginId, phase: "preparing", bytesReceived: null, bytesTotal: null });
      showError(null);
      showNotice(null);
      const asker = `action:${pluginId}`;
      ask(asker);
      try {
        const result = await applyPluginAction(pluginId, action, version ?? null);
        showNotice(result.message, asker);
        await reloadDashboard(asker, { keepError: (shown) => (failedAt.current.get(shown) ?? 0) > startedAt });
      } catch (error) {
        const record = asErrorRecord(error);
        failedAt.current.set(record, ++moments.current);
        showError(record, asker);
      } finally {
        actionTarget.current = null;
        setProgress(null);
        setBusyPluginId(null);
        setSettled((counts) => ({ ...counts, [pluginId]: (lookup(counts, pluginId) ?? 0) + 1 }));
        if (lastAction.current === started) setActionEnd(started);
        void reloadActivity();
      }
    },
    [reloadDashboard, reloadActivity, showError, showNotice, ask],
  );

  return { busyPluginId, progress, actionEnd, settled, runPluginAction };
}
