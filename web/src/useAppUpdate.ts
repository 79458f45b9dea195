// The state of the application's own update: the status found at start-up,
// an install that runs or failed, and the version whose banner was dismissed.

import { useCallback, useEffect, useState } from "react";
import { getAppUpdateStatus, installAppUpdate } from "./bridge";
import type { AppUpdateStatus } from "./types";

export const DISMISSED_UPDATE_KEY = "dismissedAppUpdate";

/** The dismissed update version, or null when there is none or storage fails. */
export function readDismissedUpdate(): string | null {
  try {
    return window.localStorage.getItem(DISMISSED_UPDATE_KEY);
  } catch {
    return null;
  }
}

function storeDismissedUpdate(version: string) {
  try {
    window.localStorage.setItem(DISMISSED_UPDATE_KEY, version);
  } catch {
    // The dismissal then lasts for this page's life only.
  }
}

export function useAppUpdate() {
  const [updateStatus, setUpdateStatus] = useState<AppUpdateStatus | null>(null);
  const [updating, setUpdating] = useState(false);
  const [updateFailure, setUpdateFailure] = useState<string | null>(null);
  const [dismissedVersion, setDismissedVersion] = useState<string | null>(readDismissedUpdate);

  // Start-up: the update check.
  useEffect(() => {
    let live = true;
    void getAppUpdateStatus().then((status) => {
      if (live) setUpdateStatus(status);
    });
    return () => {
      live = false;
    };
  }, []);

  const startAppUpdate = useCallback(async () => {
    setUpdating(true);
    setUpdateFailure(null);
    try {
      const result = await installAppUpdate();
      if (!result.installed) setUpdateFailure(result.message);
    } finally {
      setUpdating(false);
    }
  }, []);

  const dismissAppUpdate = useCallback((version: string) => {
    setDismissedVersion(version);
    storeDismissedUpdate(version);
  }, []);

  return {
    updateStatus,
    updating,
    updateFailure,
    dismissedVersion,
    startAppUpdate,
    dismissAppUpdate,
  };
}
