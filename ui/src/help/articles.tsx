// The built-in help articles, in the order the Help screen shows them.
// Providers, people and services are named by kind in the texts; the
// search texts hold the words people type to find an article.
import type { ReactNode } from "react";
import { defaultModelSettings } from "../triage/settings/settings";
import { keyHelpGuides } from "../triage/modelScreen/modelCatalog";
import { ACTIVITY_LIMIT } from "../triage/pipeline/activity";
import { PAUSE_AFTER_EXHAUSTED_WINDOWS, PAUSE_MS } from "../triage/modelClient/budget";
import { MAX_CONCURRENT_UNSUBSCRIBES } from "../unsubscribe/commands";
import { SETTINGS_BACKUP_FILE_NAME } from "../settingsBackup/settingsBackup";
import { HelpLink } from "./HelpLink";

export interface HelpArticle {
  id: string;
  title: string;
  searchText: string;
  content: ReactNode;
}

const localModelCommand = keyHelpGuides.ollama.steps.find((s) => s.command)?.command ?? "";
const budgetPerHour = defaultModelSettings.classificationBudgetPerHour;
const pauseHours = PAUSE_MS / 3_600_000;

export const helpArticles: readonly HelpArticle[] = [
  {
    id: "send-feedback",
    title: "Send Feedback",
    searchText: "feedback bug problem report idea feature request suggestion contact tray menu technical information",
    content: (
      <>
        <p>
          Found a problem or have an idea? Press <strong>Send Feedback</strong> at the top of this screen, or choose{" "}
          <strong>Send Feedback</strong> in the tray menu, which opens this screen with the form ready.
        </p>
        <ul>
          <li>You don't need to give an email address: feedback can be sent without one.</li>
          <li>
            If you want an answer, tick <strong>You may contact me about this feedback</strong> and enter an address. The permission covers
            this one submission only and never signs you up for marketing.
          </li>
          <li>
            Tick <strong>Include technical information</strong> to add the Tandrel version, your platform, the kinds of mail providers you
            connected and the kind of model provider you use. It never includes email content, addresses, credentials, keys or logs.
          </li>
        </ul>
        <p>Please leave email content, passwords and API keys out of the text itself.</p>
      </>
    ),
  },
  {
    id: "what-is-tandrel",
    title: "What is Tandrel?",
    searchText: "overview about introduction how it works assistant classify rules model tray background",
    content: (
      <>
        <p>
          Tandrel is a mail assistant that works beside your existing mailboxes. It watches the accounts you connect, asks the model provider
          you chose to classify each new message, and applies your rules: archiving cold outreach, trashing spam, filing receipts into
          folders and so on.
        </p>
        <h3>Where your mail stays</h3>
        <ul>
          <li>Your mail stays with your mail provider. Tandrel moves and labels messages there; it keeps no copy on a server of its own.</li>
          <li>
            Message content goes only to the model provider you chose. With a local model it goes nowhere: classification runs on your own
            computer.
          </li>
        </ul>
        <h3>Always on</h3>
        <p>
          Closing the window does not stop Tandrel. It keeps working from the tray, and <strong>Open Tandrel</strong> in the tray menu brings
          the window back.
        </p>
      </>
    ),
  },
  {
    id: "briefings",
    title: "Briefings",
    searchText: "briefing briefings schedule summary daily digest morning needs you still waiting worth knowing handled quietly calendar past",
    content: (
      <>
        <p>
          A briefing is a short report of your mail at a time you choose. Briefings are opt-in: nothing is scheduled until you add a schedule,
          and the Briefings tab suggests starting points (such as a morning briefing) that you can take as they are or change.
        </p>
        <h3>The Briefings tab</h3>
        <p>
          Each schedule has its own tab with its status: when it last ran and when it runs next. <strong>Generate now</strong> builds one at
          once. A briefing opens with a summary paragraph written by your model; when the model can't write one, a plain sentence with the
          counts takes its place.
        </p>
        <h3>The four sections</h3>
        <ol>
          <li>
            <strong>Needs you</strong>: messages that ask something of you, such as a reply, a payment or a decision.
          </li>
          <li>
            <strong>Still waiting</strong>: items from earlier briefings that are still open.
          </li>
          <li>
            <strong>Worth knowing</strong>: mail worth a glance that asks nothing of you.
          </li>
          <li>
            <strong>Handled quietly</strong>: what your rules archived, filed or trashed since the last briefing.
          </li>
        </ol>
        <p>
          Mark an item done or dismiss it when it is settled (both can be undone), or read the message's stored text without leaving
          Tandrel. Use the calendar to go back to past briefings, and <strong>Back to today</strong> to return.
        </p>
        <p>When a schedule's tray status is on, the tray shows the latest briefing's state, and its menu opens the briefing.</p>
      </>
    ),
  },
  {
    id: "start-at-login",
    title: "Start at Login",
    searchText: "start at login startup autostart boot launch tray",
    content: (
      <>
        <p>
          Tandrel starts when you log in, so your mail is looked after from the start of the day. It starts into the tray without opening a
          window.
        </p>
        <p>
          To change this, open the tray menu and switch <strong>Start at Login</strong> off or on. The tick in the menu shows the current
          choice.
        </p>
      </>
    ),
  },
  {
    id: "learning-mode",
    title: "Learning Mode & Setup",
    searchText: "learning mode live mode setup wizard calibration go live backlog rerun onboarding preview",
    content: (
      <>
        <p>
          During setup Tandrel calibrates on a sample of your recent mail: it shows how your rules would have handled it, so you can adjust
          them before anything is touched.
        </p>
        <h3>Learning mode and Live mode</h3>
        <ul>
          <li>
            <strong>Learning mode</strong>: Tandrel classifies new mail and records what it would have done in the Activity tab, but leaves
            your mailbox alone.
          </li>
          <li>
            <strong>Live mode</strong>: Tandrel carries out the actions.
          </li>
        </ul>
        <p>
          An account goes live from the banner above the screens, from the account's row on the Accounts tab, or from the tray. When it goes
          live, Tandrel runs the rules over the mail it recorded while learning, so that backlog is handled too.
        </p>
        <h3>Rerunning setup</h3>
        <p>
          <strong>Rerun Setup Wizard</strong> on this screen opens the setup again. Your rules, contacts, and allow and block lists are kept;
          every account goes back into Learning mode until you switch it to Live again.
        </p>
      </>
    ),
  },
  {
    id: "updates",
    title: "Updates",
    searchText: "update updates upgrade new version install release download",
    content: (
      <>
        <p>
          Tandrel checks for a new version in the background a little after it starts and then every few hours, and again when you open the
          window if it hasn't checked lately. Every release is signed; Tandrel refuses a release whose signature doesn't verify or that is
          older than the version you have.
        </p>
        <p>When a new version is available:</p>
        <ul>
          <li>an update bar appears above the screens with the new version number;</li>
          <li>the tray icon shows a badge, and the tray menu offers to upgrade to that version.</li>
        </ul>
        <p>
          Install from the update bar or the tray item. Tandrel installs the update in place and restarts; where it can't install by itself it
          opens the download page instead.
        </p>
      </>
    ),
  },
  {
    id: "privacy",
    title: "Privacy & Your Data",
    searchText: "privacy data security analytics telemetry tracking usage crash reports local model keys credentials servers",
    content: (
      <>
        <h3>No servers in between</h3>
        <p>
          Nothing passes through servers of Tandrel's own. Tandrel connects straight from your computer to your mail providers, and to the model
          provider you chose.
        </p>
        <h3>What the model provider sees</h3>
        <p>
          To classify a message Tandrel sends the model provider what it needs to judge it: the sender, the subject and an excerpt of the
          text. With a local model nothing leaves your computer.
        </p>
        <h3>Product analytics</h3>
        <ul>
          <li>
            Anonymous usage events are off until you switch on <strong>Share anonymous usage</strong> (in the window's footer, or when setup
            asks).
          </li>
          <li>
            When on, Tandrel sends coarse events such as which tab was opened or that setup finished, with counts. It never sends email
            content, addresses, names, subjects or keys.
          </li>
          <li>Switching it off stops the events and deletes what identified this installation.</li>
        </ul>
        <p>Tandrel sends no crash reports.</p>
        <h3>Keys and credentials</h3>
        <p>
          Account sign-ins, app passwords and API keys stay on your computer, in the desktop's secret store. They are never sent anywhere but
          to the service they belong to.
        </p>
      </>
    ),
  },
  {
    id: "adding-accounts",
    title: "Adding Email Accounts",
    searchText: "add account connect email gmail outlook icloud sign in login oauth app-specific password revoked reconnect",
    content: (
      <>
        <p>
          Tandrel works with three mail providers: two large web-mail services that you sign in to in your browser, and one that connects
          with an app-specific password.
        </p>
        <h3>Browser sign-in</h3>
        <ol>
          <li>
            On the Accounts tab press <strong>Add Account</strong> and pick the provider.
          </li>
          <li>Your browser opens the provider's own sign-in page. Sign in and allow the access Tandrel asks for.</li>
          <li>Return to Tandrel: the account appears in the list and starts in Learning mode.</li>
        </ol>
        <p>Tandrel never sees your password; the provider gives it a token that you can withdraw at any time.</p>
        <h3>App-specific password</h3>
        <ol>
          <li>
            Open your provider's <HelpLink to="appSpecificPasswords">account page</HelpLink> and create an app-specific password for
            Tandrel. It is four groups of four letters, such as <code>abcd-efgh-ijkl-mnop</code>.
          </li>
          <li>
            On the Accounts tab press <strong>Add Account</strong>, pick the provider, and enter your address and that password.
          </li>
          <li>Tandrel checks the connection before it adds the account.</li>
        </ol>
        <h3>When access is revoked</h3>
        <p>
          If you withdraw Tandrel's access, change the password, or the sign-in expires, the account is marked as needing to be reconnected
          and Tandrel stops acting on it. Reconnect it from the Accounts tab; nothing else about the account changes.
        </p>
      </>
    ),
  },
  {
    id: "icloud-vs-gmail-speed",
    title: "Why iCloud Mail is Slower Than Gmail",
    searchText: "slow slower delay speed icloud gmail imap idle polling push latency",
    content: (
      <>
        <p>
          You may notice that one of your accounts is handled within moments while another takes a little longer. That comes from how each
          provider tells Tandrel about new mail.
        </p>
        <ul>
          <li>One of the large web-mail services offers a change feed, which reports new messages to Tandrel almost at once.</li>
          <li>
            Mailboxes reached over IMAP use IDLE: the server tells Tandrel when something arrives. When IDLE isn't available or drops, Tandrel
            falls back to checking every 5 seconds.
          </li>
          <li>When the server has trouble, Tandrel waits longer between retries so as not to add to its load.</li>
        </ul>
        <p>In practice the delay is a few seconds, rarely more, and every message is still handled.</p>
      </>
    ),
  },
  {
    id: "sleep-wake",
    title: "What Happens When Your Computer Sleeps",
    searchText: "sleep wake suspend resume laptop lid offline network reconnecting catch up",
    content: (
      <>
        <p>While your computer sleeps, Tandrel does nothing and no mail is handled. When it wakes:</p>
        <ul>
          <li>
            Tandrel catches up on each account: it asks every provider for what arrived while it slept and handles those messages as if they
            had just come in.
          </li>
          <li>
            An account may show <strong>Reconnecting</strong> for a short while as the network comes back.
          </li>
          <li>If a connection fails, Tandrel tries again, waiting a little longer each time, up to five minutes between tries.</li>
        </ul>
        <p>Right after waking you may see a burst of entries in the Activity log: that is the mail that arrived while you were away.</p>
      </>
    ),
  },
  {
    id: "ai-model",
    title: "AI Model Configuration",
    searchText: "ai model provider api key anthropic claude haiku openai gpt ollama local budget limit per hour paused",
    content: (
      <>
        <p>The AI Model tab chooses who classifies your mail. Three providers are supported:</p>
        <ul>
          <li>
            <strong>The default cloud provider</strong>, with its small, fast model: quick, accurate and inexpensive. You need an{" "}
            <HelpLink to="defaultModelKeys">API key</HelpLink> from its console.
          </li>
          <li>
            <strong>A second cloud provider</strong>: create an <HelpLink to="otherModelKeys">API key</HelpLink>; Tandrel lists the models
            that key may use.
          </li>
          <li>
            <strong>A local model server</strong> that runs on your computer, so no mail leaves it. Install the{" "}
            <HelpLink to="localModelServer">server</HelpLink>, then fetch the recommended model with{" "}
            <code>{localModelCommand}</code>.
          </li>
        </ul>
        <h3>Model calls per hour</h3>
        <p>
          Each account may make at most {budgetPerHour} model calls per hour by default; you can change the limit on the AI Model tab. Mail
          that arrives while the limit is used up stays unclassified in the inbox. If the limit runs out {PAUSE_AFTER_EXHAUSTED_WINDOWS}{" "}
          hours in a row, classification for that account pauses for {pauseHours} hours, or until you switch it back on.
        </p>
        <h3>Keys</h3>
        <p>Your API key stays on your computer, in the desktop's secret store.</p>
      </>
    ),
  },
  {
    id: "builtin-rules",
    title: "Built-in Rules",
    searchText: "built-in rules categories cold email newsletter spam marketing recruiter threshold confidence archive trash move label thread auto reply",
    content: (
      <>
        <p>The Rules tab holds a catalogue of ready-made rules, one per kind of mail:</p>
        <ul>
          <li>
            <strong>Cold Email</strong>: unsolicited outreach from strangers.
          </li>
          <li>
            <strong>Newsletter</strong> and <strong>Marketing</strong>: subscriptions and promotions.
          </li>
          <li>
            <strong>Spam</strong>: phishing, scams and malware.
          </li>
          <li>
            <strong>Job Recruiter</strong>, <strong>Fundraising</strong>, <strong>Conference Invite</strong>,{" "}
            <strong>Affiliate Marketing</strong> and <strong>AI-Generated Outreach</strong>: common kinds of noise.
          </li>
          <li>
            <strong>Commerce</strong>, <strong>Shipping</strong>, <strong>Security Alert</strong>, <strong>Travel</strong>,{" "}
            <strong>Finance</strong>, <strong>Legal</strong>, <strong>Health</strong>, <strong>Social</strong>,{" "}
            <strong>Dev Notifications</strong>, <strong>Calendar</strong> and <strong>Family</strong>: useful mail filed into its own folder.
          </li>
        </ul>
        <h3>Actions and confidence</h3>
        <p>
          Each rule has an action (archive, trash, move to a folder, quarantine or label) and a confidence threshold: the rule acts only when
          the model is at least that sure. Raise the threshold to act less often, lower it to catch more.
        </p>
        <h3>Whole threads</h3>
        <p>
          One web-mail provider can apply actions to a whole conversation. This is off by default because a forged reply header can thread a
          fake message into a real conversation, and the action would then reach your real messages too.
        </p>
        <h3>Automatic replies</h3>
        <p>
          An account can send an automatic reply for chosen categories. It replies only to mail whose sender passed the provider's
          authentication checks, and needs permission to send from the account.
        </p>
      </>
    ),
  },
  {
    id: "custom-rules",
    title: "Custom Rules",
    searchText: "custom rules plain language write own rule description match sender domain order",
    content: (
      <>
        <p>
          Custom rules are written in plain language. Press <strong>+ Add Rule</strong> on the Rules tab, describe the mail, and choose what
          should happen to it. For example:
        </p>
        <ul>
          <li>"Invoices from my accountant": move to a folder.</li>
          <li>"Reminders from the local sports club about practice times": label.</li>
          <li>"Offers from a hotel chain I stayed with once": archive.</li>
        </ul>
        <h3>How rules are matched</h3>
        <ol>
          <li>The model picks the custom rule that fits the message best, if any.</li>
          <li>Then rules tied to a sender or a domain are tried, in the order of the list.</li>
        </ol>
      </>
    ),
  },
  {
    id: "contacts",
    title: "Contacts",
    searchText: "contacts address book sync allowed blocked rules apply synchronized manual permission people",
    content: (
      <>
        <p>
          Tandrel can read each account's address book so that people you know are treated as people. Contact sync is set per account on the
          Contacts tab.
        </p>
        <h3>Contact states</h3>
        <ul>
          <li>
            <strong>Rules Apply</strong>: the contact's mail goes through your rules like any other.
          </li>
          <li>
            <strong>Allowed</strong>: the contact's mail is never touched by a rule.
          </li>
          <li>
            <strong>Blocked</strong>: the contact's mail goes straight to the trash.
          </li>
        </ul>
        <p>
          The <strong>Synchronized</strong> subtab lists the contacts read from your address books; <strong>Manual</strong> holds the senders
          you added yourself. Select several contacts to change their state at once.
        </p>
        <h3>Granting access</h3>
        <p>
          The web-mail providers ask you to allow contact access in the browser; press the account's button on the Contacts tab to do so. For
          the provider that uses an app-specific password, the same password reads the address book.
        </p>
      </>
    ),
  },
  {
    id: "allowlist",
    title: "Allowed Senders",
    searchText: "allowlist allowed senders whitelist trusted never filter domain address",
    content: (
      <>
        <p>
          Mail from an allowed sender is never archived, trashed or moved by a rule: it always stays in your inbox.
        </p>
        <p>Good candidates:</p>
        <ul>
          <li>your employer's or your school's domain;</li>
          <li>family members who write from a personal mailbox;</li>
          <li>services whose mail you always want to see, such as your bank.</li>
        </ul>
        <p>
          An entry can be a whole domain (everything from a company) or one address (a single person). Manage the list on the Contacts tab's{" "}
          <strong>Manual</strong> subtab, or add a sender from an entry in the Activity tab.
        </p>
      </>
    ),
  },
  {
    id: "blocked-domains",
    title: "Blocked Senders",
    searchText: "blocked senders block domain blocklist blacklist trash",
    content: (
      <>
        <p>
          Mail from a blocked domain or address goes straight to the trash, without classification and without a model call.
        </p>
        <p>
          Manage the list on the Contacts tab's <strong>Manual</strong> subtab; a contact can also be set to <strong>Blocked</strong> there.
        </p>
      </>
    ),
  },
  {
    id: "subscriptions",
    title: "Subscriptions",
    searchText: "subscriptions unsubscribe newsletters mailing lists list-unsubscribe keep protect automatic",
    content: (
      <>
        <p>
          The Subscriptions tab scans your mail for mailing lists. A message counts as a subscription when it carries an unsubscribe header
          (List-Unsubscribe); a list identifier (List-Id) confirms it, and messages from the same list are grouped together.
        </p>
        <ul>
          <li>
            <strong>Unsubscribe</strong> asks the sender to take you off the list.
          </li>
          <li>
            <strong>Keep</strong> protects the subscription: Tandrel will never unsubscribe you from it.
          </li>
        </ul>
        <h3>Automatic unsubscribe</h3>
        <p>When automatic unsubscribe is on, Tandrel unsubscribes from unprotected lists as new mail arrives from them, within limits:</p>
        <ul>
          <li>at most {MAX_CONCURRENT_UNSUBSCRIBES} browser-based unsubscribes run at once;</li>
          <li>at most one per sender domain per hour;</li>
          <li>at most 20 per hour in all.</li>
        </ul>
        <p>
          When an unsubscribe fails, nothing in your mailbox changes and the subscription stays in the list for another try. Some senders
          ignore requests, so an unsubscribe can't be guaranteed.
        </p>
      </>
    ),
  },
  {
    id: "inbox-cleaner",
    title: "Inbox Cleaner",
    searchText: "inbox cleaner clean up bulk existing old mail backlog one time",
    content: (
      <>
        <p>
          New mail is handled as it arrives; the Inbox Cleaner deals with what is already sitting in your inbox. It runs your current rules
          once over the existing messages.
        </p>
        <ol>
          <li>Choose the inboxes to clean.</li>
          <li>Start the run and follow its progress; you can leave the tab while it works.</li>
        </ol>
        <p>
          A large inbox takes a while and uses one model call per message, so with a cloud provider it costs accordingly; a local model costs
          nothing but is slower.
        </p>
      </>
    ),
  },
  {
    id: "dropzone",
    title: "Dropzone",
    searchText: "dropzone drop eml file test rules message explain drag",
    content: (
      <>
        <p>
          Drop a saved message file on the Dropzone tab to see what your rules would do with it, and why, without touching your mailbox.
        </p>
        <p>Good uses:</p>
        <ul>
          <li>checking a new custom rule against a real message;</li>
          <li>finding out why a message was handled the way it was;</li>
          <li>
            carrying out the decision with <strong>Apply Rule</strong> when you agree with it.
          </li>
        </ul>
        <p>
          To save a message as a file, open it in your mail program and choose its save or export command; most save it as an{" "}
          <code>.eml</code> file.
        </p>
      </>
    ),
  },
  {
    id: "activity-log",
    title: "Activity Log",
    searchText: "activity log history actions trace explanation allowlist custom rule entries",
    content: (
      <>
        <p>
          The Activity tab lists what Tandrel did, or in Learning mode would have done, with each message: the action, the account and the
          time.
        </p>
        <ul>
          <li>Open an entry to see its classification trace: every step that led to the decision.</li>
          <li>From an entry you can add the sender to the allowlist or create a custom rule for mail like it.</li>
        </ul>
        <p>The log keeps the latest {ACTIVITY_LIMIT} entries.</p>
      </>
    ),
  },
  {
    id: "analytics",
    title: "Analytics",
    searchText: "analytics statistics chart time saved counts actions accounts lifetime",
    content: (
      <>
        <p>The Analytics tab shows what Tandrel has done for you:</p>
        <ul>
          <li>headline figures for the chosen period: messages handled and time saved;</li>
          <li>a stacked chart of actions over time, in steps of an hour, a day or a week depending on the period;</li>
          <li>breakdowns by action and by account;</li>
          <li>a lifetime card with the totals since you started.</li>
        </ul>
        <p>
          Time saved is an estimate: each kind of action counts a fixed number of seconds, the time it would take you to deal with that
          message yourself.
        </p>
      </>
    ),
  },
  {
    id: "reputation-shield",
    title: "Reputation Shield",
    searchText: "reputation shield domain block list dbl dns spamhaus phishing malware",
    content: (
      <>
        <p>
          The Reputation Shield checks each sender's domain against a public domain block list of spam, phishing and malware domains before
          any rule or model call. The check asks your computer's own DNS resolver, as a mail server does.
        </p>
        <ul>
          <li>Mail from a listed domain is trashed at once.</li>
          <li>
            When the list refuses the look-up (it does for large public resolvers) or the resolver gives no answer, the message goes on to
            your other rules and its explanation says the domain could not be checked.
          </li>
          <li>Answers are cached while Tandrel runs, so each domain is looked up once.</li>
          <li>The free service limits how many look-ups it answers and is meant for personal, low-volume use.</li>
        </ul>
        <p>
          It is on from the start; switch it off in the Rules tab, under <strong>Reputation Shield</strong>.
        </p>
      </>
    ),
  },
  {
    id: "rule-packs",
    title: "Rule Packs",
    searchText: "rule packs presets templates organizer minimalist family developer recruiter one click",
    content: (
      <>
        <p>
          Rule packs are ready-made sets of rules that you apply with one click on the Rules tab's <strong>Rule Packs</strong> section.
        </p>
        <ul>
          <li>
            Packs stack: you can apply several. Where two set the same rule, the pack higher in the list wins; a newly applied pack joins at
            the bottom.
          </li>
          <li>You can still change any single rule afterwards; your change is kept over the pack's values.</li>
        </ul>
        <p>Packs on offer include:</p>
        <ul>
          <li>
            <strong>Clean Inbox Basics</strong>: the four core filters at cautious thresholds.
          </li>
          <li>
            <strong>Recruiter Shield</strong> and <strong>Conference Spam Killer</strong>: quiet recruiters and event marketing.
          </li>
          <li>
            <strong>Startup Founder Pack</strong> and <strong>Physician Pack</strong>: the noise of those professions.
          </li>
          <li>
            The organizers (<strong>Commerce</strong>, <strong>Shipping</strong>, <strong>Security</strong>, <strong>Travel</strong>,{" "}
            <strong>Finance</strong>, <strong>Legal</strong>, <strong>Health</strong>, <strong>Social</strong>, <strong>Developer</strong>,{" "}
            <strong>Calendar</strong>): each files one kind of mail into its own folder.
          </li>
          <li>
            <strong>Developer Pack</strong>, <strong>Family Pack</strong> and <strong>Minimalist Pack</strong>: broader sets for those ways
            of living with mail.
          </li>
        </ul>
      </>
    ),
  },
  {
    id: "community-rules",
    title: "Community Rule Import/Export",
    searchText: "community rules import export share file json tandrel-rules.json",
    content: (
      <>
        <p>
          <strong>Export</strong> on the Rules tab saves your rules as <code>tandrel-rules.json</code>: the built-in rules with your
          thresholds and actions, your custom rules and packs, the rule settings and your allow and block lists. It holds no mail, accounts
          or keys.
        </p>
        <p>
          <strong>Import</strong> checks the whole file before it changes anything, then takes it over: the built-in rules take
          the file's thresholds and actions, and its custom rules, packs and lists replace yours.
        </p>
        <p>Share the file with friends or colleagues, or in a forum or chat group, so others can start from rules that work for you.</p>
      </>
    ),
  },
  {
    id: "settings-backup",
    title: "Settings Backup & Restore",
    searchText: "settings backup restore export import transfer new computer api key",
    content: (
      <>
        <p>
          A settings backup holds your rules, custom rules, packs, allow and block lists, preferences and each account's settings. It leaves
          out your mail, your account sign-ins and passwords, logs and, unless you ask, your API key.
        </p>
        <h3>Exporting</h3>
        <p>
          Use the <strong>Backup &amp; Restore</strong> controls in the window's footer. Tick <strong>Include API key</strong> if the backup
          should carry it; the key is then sealed with a passphrase you choose. The file is saved in your Downloads folder as <code>{SETTINGS_BACKUP_FILE_NAME}</code>.
        </p>
        <h3>Restoring</h3>
        <ol>
          <li>Connect your accounts first, so that per-account settings find their accounts.</li>
          <li>
            Choose <strong>Import settings…</strong> in the footer and pick the file.
          </li>
          <li>Confirm; Tandrel replaces the current settings and reloads.</li>
        </ol>
      </>
    ),
  },
  {
    id: "rule-explainability",
    title: "Rule Explainability",
    searchText: "explain explanation why decision trace confidence signal rule correction refine",
    content: (
      <>
        <p>Every entry in the Activity tab can explain itself. Open it to see:</p>
        <ul>
          <li>the category the model chose and how confident it was;</li>
          <li>the signal that decided, such as an allowed sender, a block-list hit or the model's answer;</li>
          <li>the rule that matched and the action it took.</li>
        </ul>
        <p>
          If the decision was wrong, correct it from there: allow the sender, change the rule's threshold, or write a rule for mail like it.
          A correction can be undone.
        </p>
      </>
    ),
  },
  {
    id: "work-inboxes",
    title: "Work & Professional Inboxes",
    searchText: "work professional business personal inbox workspace company domain",
    content: (
      <>
        <p>Tandrel marks each account as personal or professional from its address:</p>
        <ul>
          <li>
            <strong>Personal</strong>: an address at one of the well-known consumer mail domains, such as the provider's own free domain.
          </li>
          <li>
            <strong>Professional</strong>: an address at your own or your company's domain, such as a business or workspace account hosted by
            the same provider.
          </li>
        </ul>
        <p>
          A professional inbox connects the same way as a personal one: press <strong>Add Account</strong> on the Accounts tab and pick the
          provider that hosts it. Your organisation may have to allow Tandrel's access first.
        </p>
      </>
    ),
  },
  {
    id: "human-support",
    title: "Human Support",
    searchText: "human support help contact person email ticket question",
    content: (
      <>
        <p>
          Need a person? Visit the <HelpLink to="support">support page</HelpLink>. Its form asks for your name, your email address, a subject
          and a description of the problem; someone will write back.
        </p>
        <p>Many questions are answered faster here:</p>
        <ul>
          <li>
            <strong>Adding Email Accounts</strong> for connecting and reconnecting;
          </li>
          <li>
            <strong>AI Model Configuration</strong> for keys and limits;
          </li>
          <li>
            <strong>Learning Mode &amp; Setup</strong> for when Tandrel acts and when it only watches.
          </li>
        </ul>
      </>
    ),
  },
];
