// Every packaged picture, by role; screens take theirs from here so the build
// keeps each one as a file of its own.
import logoUrl from "../assets/logo.svg";
import logoHorizontalUrl from "../assets/logo-horizontal.svg";
import imagemarkUrl from "../assets/imagemark.svg";
import stampUrl from "../assets/stamp.svg";
import icloudIconUrl from "../assets/icloud-icon.svg";
import outlookIconUrl from "../assets/outlook-icon.svg";
import briefingOratorUrl from "../assets/briefing-orator.webp";
import briefingWaitingUrl from "../assets/briefing-waiting.webp";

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
