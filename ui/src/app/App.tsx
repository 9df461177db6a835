import { useEffect } from "react";
import { loadAnalyticsModule } from "../analytics/loadModule";
import logoUrl from "../assets/logo.svg";
import logoHorizontalUrl from "../assets/logo-horizontal.svg";
import imagemarkUrl from "../assets/imagemark.svg";
import stampUrl from "../assets/stamp.svg";
import icloudIconUrl from "../assets/icloud-icon.svg";
import outlookIconUrl from "../assets/outlook-icon.svg";
import briefingOratorUrl from "../assets/briefing-orator.webp";
import briefingWaitingUrl from "../assets/briefing-waiting.webp";

// Every packaged picture, by role; screens take theirs from here.
export const pictures = {
  logo: logoUrl,
  logoHorizontal: logoHorizontalUrl,
  imagemark: imagemarkUrl,
  stamp: stampUrl,
  icloudIcon: icloudIconUrl,
  outlookIcon: outlookIconUrl,
  briefingOrator: briefingOratorUrl,
  briefingWaiting: briefingWaitingUrl,
} as const;

export function App() {
  useEffect(() => {
    // The analytics client is only fetched once the user has opted in.
    if (localStorage.getItem("tandrel:productAnalyticsOptIn") === "true") void loadAnalyticsModule();
  }, []);
  return (
    <div className="app-frame">
      <nav className="app-sidebar" aria-label="Main">
        <img src={pictures.logo} alt="Tandrel" />
      </nav>
      <main className="app-main">
        <h1>Tandrel</h1>
      </main>
    </div>
  );
}
