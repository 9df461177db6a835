import { ScreenPlaceholder } from "../../shared/ScreenPlaceholder";

export interface BriefingsScreenProps {
  focusRequest: { scheduleId: string; nonce: number } | null;
  generated: { scheduleIds: string[]; nonce: number } | null;
  [key: string]: unknown;
}

export function BriefingsScreen(_props: BriefingsScreenProps) {
  return <ScreenPlaceholder title="Briefings" />;
}
