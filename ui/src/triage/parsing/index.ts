// The interface's parsing of raw mail.
export { decodeEncodedWords } from "./encodedWords";
export { fileNameParam } from "./mime";
export {
  parseRawMessage,
  headerTable,
  rawBodyOf,
  isValidMessageId,
  scoreSubscription,
  hasUnsubscribeWording,
  extractUnsubscribeLinks,
  type ParsedMessage,
  type HeaderTable,
} from "./message";
export {
  classifierBodyText,
  classifierBodyTextInTasks,
  readableBodyText,
  htmlBodyForStructure,
  decodeHtmlEntities,
  decodeTransferEncoding,
  findBoundary,
  collectTextParts,
  attachmentFacts,
  contentHeaderLines,
  preCleanBody,
  stripMimeHeaderBlock,
  type ClassifierBodyText,
  type AttachmentFacts,
  type TextParts,
} from "./bodyText";
export { classifierBodiesAhead, type BodiesAhead } from "./bodyTextAhead";
