// The header fields of a message that every triage step reads.
export interface MessageFields {
  from: string;
  sender?: string;
  subject: string;
  to: string;
  cc?: string;
  accountEmail: string;
}
