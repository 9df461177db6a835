// The origin of a loopback port that nothing listens on any more: a request
// to it is refused, as one to a model server that is not running.
import { startStandin } from "../../../tests/peers/standin/harness.mjs";
import { standins } from "../../../tests/peers/standin/standins.mjs";

export async function closedOrigin(): Promise<string> {
  const s = await startStandin(standins.echo());
  await s.close();
  return s.origin;
}
