// Types of core_fields.mjs for TypeScript tests.
export interface CoreFields {
  file: string;
  from: string;
  sender: string | null;
  subject: string;
  to: string;
  cc: string | null;
  listId: string | null;
  messageId: string | null;
  inReplyTo: string | null;
  references: string | null;
  unsubscribeLinks: string[];
  subscriptionScore: number;
}
export function mailFixturePaths(): string[];
export function analysisFieldsProgram(): string | null;
export function coreAnalysisFields(program: string, paths: string[]): CoreFields[];
