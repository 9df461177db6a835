import { ScreenPlaceholder } from "../shared/ScreenPlaceholder";

export function DropzoneScreen(_props: Record<string, unknown>) {
  return <ScreenPlaceholder title="Dropzone" />;
}
