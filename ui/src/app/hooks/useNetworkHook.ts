// When the network comes back after being lost, watchers reconnect at once.
import { useEffect } from "react";
import { callCore } from "../../shared/core";
import { logCommandFailure } from "../../shared/commandErrors";

export function useNetworkHook() {
  useEffect(() => {
    let offline = typeof navigator !== "undefined" && navigator.onLine === false;
    const onOffline = () => {
      offline = true;
    };
    const onOnline = () => {
      if (!offline) return;
      offline = false;
      callCore("restart_active_watchers").catch((e) => logCommandFailure("restart_active_watchers failed:", e));
    };
    window.addEventListener("offline", onOffline);
    window.addEventListener("online", onOnline);
    return () => {
      window.removeEventListener("offline", onOffline);
      window.removeEventListener("online", onOnline);
    };
  }, []);
}
