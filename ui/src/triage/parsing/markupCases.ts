// Inputs for the table that pins the HTML and body-text renderings: the core's
// mail fixtures, and hostile markup that never closes what it opens. Test use only.
import { mailFixtures } from "./fixtures";

// Markup fragments, each repeated to make a body.
export const HOSTILE_UNITS: readonly string[] = [
  "<a '",
  '<a href="',
  "<",
  "</",
  "<style",
  "<style>",
  "<script>x",
  "<head><title>",
  "<!x",
  "<?x",
  "<!--",
  "<!-- x --",
  "<br",
  "<br>",
  "<br> <br",
  "</p",
  "<h1",
  "<td>",
  "<tr><td>",
  "<b><i>",
  "<a_b>",
  "BEGIN:VCALENDAR ",
  "&#x",
  "&amp",
  '<img alt="',
  "<a href='x>y'>",
];

// Whole HTML texts with odd but closed markup.
export const HTML_SNIPPETS: readonly string[] = [
  '<p>One <b>two <i>three</b> four</i></p><hr><h2>Head</h2><ul><li>a<li>b</ul>',
  '<STYLE type="x">p{}</Style ><p>kept</p><script>bad()</script >after',
  '<header>not head</header><head><title>T</title></head><body>b</body>',
  '<a href="https://example.com/x?a=1&amp;b=2">link</a> <a href=\'mailto:x@y\'>m</a> <a href=javascript:alert(1)>j</a>',
  '<table><tr><td>c1</td><td><b>c2</b></td></tr><tr><td><p>broken</p></td></tr></table>',
  '<blockquote>q<blockquote>qq</blockquote></blockquote><img alt="pic" src=x><h7>seven</h7>',
  '<aé>accent</aé><a_b>under</a_b><p title="a>b">gt in attr</p>',
  '<!DOCTYPE html><!-- c --><?xml x?><div>a<br><br>b<br>c</div><center>d</center>',
  '<a href="href="https://evil.example">x</a><a  HREF = "https://ok.example" >ok</a>',
  "x &amp; &lt;b&gt; &#65; &#x42; &nbsp;&zwnj;&bogus; &#0; y",
];

export const HOSTILE_REPEATS = 40;

const htmlMessage = (body: string) =>
  `From: a@example.com\r\nTo: b@example.com\r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n${body}`;

const alternative = (plain: string, html: string) =>
  "From: a@example.com\r\nTo: b@example.com\r\nSubject: s\r\nMIME-Version: 1.0\r\n" +
  'Content-Type: multipart/alternative; boundary="BB"\r\n\r\n' +
  `--BB\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n${plain}\r\n` +
  `--BB\r\nContent-Type: text/html; charset=utf-8\r\n\r\n${html}\r\n--BB--\r\n`;

export function hostileBody(unit: string, repeats: number): string {
  return `<p>Hello</p>${unit.repeat(repeats)}<p>tail</p>`;
}

// Raw messages by name.
export function markupMessages(repeats = HOSTILE_REPEATS): [string, string][] {
  const out: [string, string][] = Object.entries(mailFixtures).sort(([a], [b]) => (a < b ? -1 : 1));
  HOSTILE_UNITS.forEach((unit, i) => {
    out.push([`hostile ${i} html`, htmlMessage(hostileBody(unit, repeats))]);
    out.push([`hostile ${i} alternative`, alternative("short", hostileBody(unit, repeats))]);
  });
  HTML_SNIPPETS.forEach((html, i) => out.push([`snippet ${i}`, htmlMessage(html)]));
  return out;
}
