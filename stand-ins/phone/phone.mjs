// A phone for development: the side of the system that the phone app plays, spoken through the official
// JavaScript client exactly as a real client speaks it. It signs in, hands out pairing codes, dictates
// jobs, follows them live and answers what the Mac asks.
//
// Settings come from the environment: PARLEVO_BACKEND_URL and PARLEVO_PUBLISHABLE_KEY (the local
// backend's development defaults otherwise), PHONE_STATE_DIR (where the session is kept; by default
// $HOME/.stand-ins/phone).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { createClient } from '@supabase/supabase-js';
import WebSocket from 'ws';

const usage = `usage: phone [--json] COMMAND [ARGUMENTS]

  signup EMAIL PASSWORD        make an account and sign in
  signin EMAIL PASSWORD        sign in to an existing account
  signout                      forget the session kept here
  pair                         get a one-time code to type into the Mac's pairing screen
  dictate TEXT [--follows ID | --revises ID]
                               post a dictation as a queued job and print its id
  watch [ID] [--until STATUS[,STATUS...]] [--timeout SECONDS] [--no-prompt] [--history]
                               follow jobs live; asks about open questions and held drafts;
                               --history shows the jobs' history as it is made instead
  answer ID allow|always|deny  answer a job's open permission question (deny also refuses Claude's own)
  answer ID (--choose LABEL | --other TEXT)...
                               answer Claude's own question: for each of its questions in order, an
                               option's label (labels joined by ", " for a multi-select) or your own words
  send ID                      send a held draft ("Send it")
  draft ID                     save a held email to Mail's Drafts ("Leave as draft")
  restart-mac                  ask the paired Mac's watchdog to restart the app
  macs                         the Macs that hold a key to this account
  forget-mac [ID]              take back the key of the Mac ID (from "macs"), or of every Mac
  jobs                         the newest 20 jobs
  history ID                   a job's history: who did what, and when
  sender ADDRESS NAME          add a send-from address for emails (kept when it is there already)

--json prints one JSON value per line instead of plain lines.`;

const finalStatuses = ['answered', 'sent', 'in_mail_drafts', 'discarded', 'failed'];

class PhoneError extends Error {}

// ---- settings and the kept session -------------------------------------------------------------

const backendUrl = process.env.PARLEVO_BACKEND_URL || 'http://127.0.0.1:54321';
const publishableKey = process.env.PARLEVO_PUBLISHABLE_KEY || 'sb_publishable_ACJWlzQHlZjBrEguHvfOxg_3BJgxAaH';
const stateDir = process.env.PHONE_STATE_DIR || path.join(os.homedir(), '.stand-ins', 'phone');
const sessionFile = path.join(stateDir, 'session.json');

// The client's storage: one small file readable by the user alone, written whole and renamed into
// place so that a phone stopped half-way never leaves a torn session behind.
const fileStorage = {
    read() {
        try {
            return JSON.parse(fs.readFileSync(sessionFile, 'utf8'));
        } catch {
            return {};
        }
    },
    write(items) {
        fs.mkdirSync(stateDir, { recursive: true, mode: 0o700 });
        const temporary = `${sessionFile}.${process.pid}.tmp`;
        fs.writeFileSync(temporary, JSON.stringify(items), { mode: 0o600 });
        fs.chmodSync(temporary, 0o600);
        fs.renameSync(temporary, sessionFile);
    },
    getItem(key) {
        return this.read()[key] ?? null;
    },
    setItem(key, value) {
        this.write({ ...this.read(), [key]: value });
    },
    removeItem(key) {
        const items = this.read();
        delete items[key];
        this.write(items);
    },
};

const client = createClient(backendUrl, publishableKey, {
    auth: {
        storage: fileStorage,
        storageKey: 'parlevo-phone-session',
        persistSession: true,
        autoRefreshToken: false,
        detectSessionInUrl: false,
    },
    realtime: { transport: WebSocket },
});

async function signedIn() {
    const { data, error } = await client.auth.getSession();
    if (error) throw new PhoneError(`Could not restore the session: ${error.message}`);
    if (!data.session) throw new PhoneError('Not signed in: run "phone signin EMAIL PASSWORD" first.');
    client.realtime.setAuth(data.session.access_token);
    return data.session;
}

// ---- output ------------------------------------------------------------------------------------

let asJson = false;

function say(text, value) {
    if (asJson) console.log(JSON.stringify(value));
    else console.log(text);
}

function clock(date = new Date()) {
    return date.toTimeString().slice(0, 8);
}

function cut(text, max = 60) {
    const chars = [...String(text ?? '')];
    return chars.length <= max ? chars.join('') : `${chars.slice(0, max - 1).join('')}…`;
}

// A function's refusal as the phone app would show it: the body's `error`, else the status.
async function functionFailure(error, fallback) {
    const response = error?.context;
    if (response && typeof response.json === 'function') {
        try {
            const body = await response.json();
            if (body && typeof body.error === 'string') return new PhoneError(body.error);
        } catch {
            // The body was not JSON: the fallback sentence says enough.
        }
        return new PhoneError(`${fallback} (status ${response.status})`);
    }
    return new PhoneError(`${fallback}: ${error?.message ?? 'no answer'}`);
}

function failed(what, error) {
    return new PhoneError(`${what}: ${error.message}`);
}

// ---- commands ----------------------------------------------------------------------------------

async function signUp(email, password) {
    const { data, error } = await client.auth.signUp({ email, password });
    if (error) throw failed('Could not sign up', error);
    if (!data.session) throw new PhoneError('Signed up, but the account must be confirmed before signing in.');
    say(`Signed up and signed in as ${data.user.email}.`, { userId: data.user.id, email: data.user.email });
}

async function signIn(email, password) {
    const { data, error } = await client.auth.signInWithPassword({ email, password });
    if (error) throw failed('Could not sign in', error);
    say(`Signed in as ${data.user.email}.`, { userId: data.user.id, email: data.user.email });
}

async function signOut() {
    await client.auth.signOut({ scope: 'local' });
    fs.rmSync(sessionFile, { force: true });
    say('Signed out.', { signedOut: true });
}

async function pair() {
    await signedIn();
    const { data, error } = await client.functions.invoke('pair-start', { body: {} });
    if (error) throw await functionFailure(error, 'Could not get a pairing code');
    const until = data.expires_at ? clock(new Date(data.expires_at)) : 'a few minutes from now';
    say(`Pairing code: ${data.code} (valid until ${until})`, { code: data.code, expiresAt: data.expires_at });
}

async function dictate(transcript, options) {
    await signedIn();
    if (!transcript || !transcript.trim()) throw new PhoneError('Nothing to dictate: give the words as one argument.');
    const row = { transcript, status: 'queued' };
    if (options.follows) row.follows = options.follows;
    if (options.revises) row.revises = options.revises;
    const { data, error } = await client.from('jobs').insert(row).select('id').single();
    if (error) throw failed('Could not post the dictation', error);
    say(data.id, { id: data.id });
}

async function jobRow(id, columns = '*') {
    const { data, error } = await client.from('jobs').select(columns).eq('id', id).maybeSingle();
    if (error) throw failed(`Could not read job ${id}`, error);
    if (!data) throw new PhoneError(`No job ${id}.`);
    return data;
}

// Claude's own question, answered with one option's label (several, joined by ", ", where more than one
// may be picked) or the person's own words for each of its questions, in order.
async function answerQuestions(id, picks) {
    await signedIn();
    const job = await jobRow(id, 'id, ask');
    const questions = job.ask?.questions;
    if (!Array.isArray(questions)) throw new PhoneError(`Job ${id} has no open question with options.`);
    if (picks.length !== questions.length)
        throw new PhoneError(`The question has ${questions.length} part${questions.length === 1 ? '' : 's'}: ` +
            'give --choose or --other once for each, in order.');
    const answers = {};
    questions.forEach((question, i) => {
        const pick = picks[i];
        answers[question.question] = 'other' in pick ? ownWords(pick.other) : chosen(question, pick.choose);
    });
    const reply = await writeReply(job, { id: job.ask.id, allow: true, answers });
    say(questions.map((q) => `Answered: ${q.question} ${answers[q.question]}`).join('\n'), { id, ask_reply: reply });
}

function ownWords(text) {
    if (!String(text).trim()) throw new PhoneError('Your own words are blank.');
    return String(text).trim();
}

// A label of the question's options as the question shows it; for a multi-select, several joined by ", ".
function chosen(question, text) {
    const labels = question.options.map((option) => option.label);
    if (labels.includes(text)) return text;
    const parts = question.multi_select ? String(text).split(',').map((part) => part.trim()) : [text];
    if (parts.every((part) => labels.includes(part))) return parts.join(', ');
    throw new PhoneError(`"${text}" is not an option of "${question.question}": choose from ${labels.join(', ')}.`);
}

// The options picked by number ("2", or "1 3" where more than one may be picked), or nothing when the
// text is not such numbers.
function numbered(question, text) {
    if (!/^\d+([\s,]+\d+)*$/.test(text)) return null;
    const picks = text.split(/[\s,]+/).map(Number);
    if (!picks.every((n) => n >= 1 && n <= question.options.length)) return null;
    if (picks.length > 1 && !question.multi_select) return null;
    return [...new Set(picks)].map((n) => question.options[n - 1].label).join(', ');
}

async function answer(id, choice) {
    const choices = { allow: [true, false], always: [true, true], deny: [false, false] };
    if (!(choice in choices)) throw new PhoneError('Answer with allow, always or deny.');
    await signedIn();
    const job = await jobRow(id, 'id, ask');
    const reply = await writeAnswer(job, choice);
    say(`Answered ${reply.allow ? (reply.always ? 'always allow' : 'allow') : 'deny'}: ${job.ask.tool ?? 'question'}`, {
        id,
        ask_reply: reply,
    });
}

async function writeAnswer(job, choice) {
    if (!job.ask || typeof job.ask !== 'object') throw new PhoneError(`Job ${job.id} has no open question.`);
    if (choice === 'always' && job.ask.can_always !== true)
        throw new PhoneError('This question cannot be allowed for always: answer allow or deny.');
    return writeReply(job, { id: job.ask.id, allow: choice !== 'deny', always: choice === 'always' });
}

async function writeReply(job, reply) {
    const { error } = await client.from('jobs').update({ ask_reply: reply }).eq('id', job.id);
    if (error) throw failed('Could not write the answer', error);
    return reply;
}

// "Send it" and "Leave as draft" move a held draft on; they apply only while the job is still drafted.
async function moveDraft(id, becomes) {
    await signedIn();
    const job = await moveDraftRow(await jobRow(id, 'id, status, kind'), becomes);
    say(becomes === 'send_requested' ? `Sending ${job.id}.` : `Saving ${job.id} to Drafts.`, {
        id: job.id,
        status: becomes,
    });
}

async function moveDraftRow(job, becomes) {
    if (job.status !== 'drafted') throw new PhoneError(`Job ${job.id} is ${job.status}, not a draft waiting on the phone.`);
    if (becomes === 'draft_requested' && job.kind !== 'email')
        throw new PhoneError('Only an email can be saved to Drafts.');
    const { data, error } = await client
        .from('jobs')
        .update({ status: becomes })
        .eq('id', job.id)
        .eq('status', 'drafted')
        .select('id');
    if (error) throw failed('Could not update the job', error);
    if (!data.length) throw new PhoneError(`Job ${job.id} changed meanwhile; look at it again.`);
    return job;
}

async function restartMac() {
    await signedIn();
    const { error } = await client.functions.invoke('mac-restart', { body: {} });
    if (error) throw await functionFailure(error, 'Could not ask the Mac to restart');
    say('Asked the Mac to restart Parlevo (its watchdog looks within a minute).', { restart: true });
}

async function macs() {
    await signedIn();
    const { data, error } = await client.rpc('list_macs');
    if (error) throw failed('Could not list the Macs', error);
    if (asJson) {
        for (const row of data) console.log(JSON.stringify(row));
        return;
    }
    if (!data.length) {
        console.log('No Mac holds a key to this account.');
        return;
    }
    for (const row of data) {
        const seen = row.last_check_in ? `last seen ${new Date(row.last_check_in).toLocaleString()}` : 'not seen yet';
        const state = row.online ? 'online ' : 'offline';
        console.log(`${row.id}  ${state}  ${cut(row.name ?? '(name not known yet)', 30).padEnd(30)}  paired ${new Date(row.paired_at).toLocaleString()}, ${seen}`);
    }
}

async function forgetMac(id) {
    await signedIn();
    const { data, error } = await client.rpc('withdraw_mac_keys', id ? { mac: id } : {});
    if (error) throw failed('Could not take the key back', error);
    if (id && data === 0) throw new PhoneError(`No Mac with the key ${id} holds one now; see "phone macs".`);
    say(`Took back ${data} Mac key${data === 1 ? '' : 's'}; ${data === 1 ? 'that Mac returns' : 'those Macs return'} to pairing.`, { withdrawn: data });
}

async function jobs() {
    await signedIn();
    const { data, error } = await client
        .from('jobs')
        .select('id, created_at, status, kind, transcript, ask')
        .order('created_at', { ascending: false })
        .limit(20);
    if (error) throw failed('Could not read the jobs', error);
    if (asJson) {
        for (const row of data) console.log(JSON.stringify(row));
        return;
    }
    if (!data.length) {
        console.log('No jobs yet.');
        return;
    }
    for (const row of data) {
        const when = clock(new Date(row.created_at));
        console.log(`${when}  ${row.id}  ${row.status.padEnd(15)} ${(row.kind ?? '').padEnd(6)} ${cut(row.transcript, 50)}`);
        if (Array.isArray(row.ask?.questions)) for (const line of questionLines(row.ask.questions)) console.log(`          ${line}`);
    }
}

// Emails go out from one of the account's send-from addresses; an address already listed is left as it is.
async function addSender(address, name) {
    await signedIn();
    if (!address.includes('@')) throw new PhoneError(`Not an email address: ${address}`);
    const { data: rows, error: readError } = await client.from('senders').select('address');
    if (readError) throw failed('Could not read the send-from addresses', readError);
    if (rows.some((row) => row.address.toLowerCase() === address.toLowerCase())) {
        say(`${address} is a send-from address already.`, { address, added: false });
        return;
    }
    const { error } = await client.from('senders').insert({ address, name });
    if (error) throw failed('Could not add the send-from address', error);
    say(`Added ${address} as a send-from address.`, { address, added: true });
}

// ---- history ----------------------------------------------------------------------------------

function whoActed(detail) {
    if (detail.by === 'mac') return detail.mac?.name ? `Mac (${detail.mac.name})` : 'Mac';
    if (detail.by === 'phone') return 'phone';
    return 'the backend';
}

function list(values) {
    return Array.isArray(values) ? values.join(', ') : String(values ?? '');
}

function describeDraft(draft) {
    const parts = [`${draft.kind === 'email' ? 'an email' : draft.kind === 'text' ? 'a text' : 'a draft'}`];
    if (draft.from) parts.push(`from ${draft.from}`);
    if (draft.to?.length) parts.push(`to ${list(draft.to)}`);
    if (draft.cc?.length) parts.push(`cc ${list(draft.cc)}`);
    if (draft.subject) parts.push(`“${cut(draft.subject)}”`);
    return parts.join(' ');
}

function describeStatus(detail) {
    const draft = detail.draft ? describeDraft(detail.draft) : null;
    const reason = detail.error ? `: ${detail.error}` : '';
    switch (detail.to) {
    case 'working': return 'started on it';
    case 'answered': return 'answered';
    case 'drafted': return draft ? `drafted ${draft}${reason}` : `put it back on the phone as a draft${reason}`;
    case 'send_requested':
        if (draft) return `drafted ${draft} and sent it on for sending`;
        return detail.by === 'phone' ? 'asked to send it' : 'sent it on for sending';
    case 'draft_requested': return "asked to save it to Mail's Drafts";
    case 'sending': return 'started sending it';
    case 'sent': {
        const recipients = detail.recipients ?? {};
        return `sent to ${list(recipients.to)}${recipients.cc?.length ? `, cc ${list(recipients.cc)}` : ''}`;
    }
    case 'in_mail_drafts': return "saved it to Mail's Drafts";
    case 'discarded': return detail.by === 'phone' ? 'chose not to send it' : 'set it aside for the draft that revised it';
    case 'failed': return `marked it failed${reason}`;
    default: return `moved it from ${detail.from} to ${detail.to}${reason}`;
    }
}

// What a question was about, in a few words.
function questionLabel(asked) {
    if (!asked) return 'the question';
    return `${asked.tool ?? 'a tool'}${asked.what ? ` — ${cut(asked.what, 80)}` : ''}`;
}

// One event as the person reads it: "phone allowed Bash — Remove the build folder". `asked` maps
// question ids to the questions met so far, so that an answer can say what it answered.
function eventText(event, asked) {
    const detail = event.detail ?? {};
    let what;
    switch (event.kind) {
    case 'dictated':
        what = `dictated “${cut(detail.transcript)}”`;
        if (detail.follows) what += ` (continuing ${String(detail.follows).slice(0, 8)})`;
        if (detail.revises) what += ` (changing ${String(detail.revises).slice(0, 8)})`;
        break;
    case 'status':
        what = describeStatus(detail);
        break;
    case 'asked':
        asked.set(String(detail.question), detail);
        what = Array.isArray(detail.questions)
            ? `asked: ${detail.questions.map((q) => `${q.question} (${(q.options ?? []).map((o) => o.label).join(' / ')})`).join('; ')}`
            : `asked to use ${questionLabel(detail)}${detail.detail ? `: ${cut(detail.detail, 80)}` : ''}`;
        break;
    case 'answered': {
        const label = questionLabel(asked.get(String(detail.question)));
        if (detail.answers && typeof detail.answers === 'object')
            what = `answered ${Object.entries(detail.answers).map(([q, a]) => `“${q}” ${a}`).join('; ')}`;
        else if (detail.allow === true) what = `${detail.always === true ? 'always allowed' : 'allowed'} ${label}`;
        else what = `denied ${label}`;
        break;
    }
    default:
        what = event.kind;
    }
    return `${whoActed(detail)} ${what}`;
}

async function jobHistory(id) {
    const { data, error } = await client.from('job_events').select('*').eq('job_id', id).order('id');
    if (error) throw failed(`Could not read the history of job ${id}`, error);
    return data;
}

async function history(id) {
    await signedIn();
    await jobRow(id, 'id');
    const events = await jobHistory(id);
    if (asJson) {
        for (const event of events) console.log(JSON.stringify(event));
        return;
    }
    const asked = new Map();
    for (const event of events) console.log(`${clock(new Date(event.at))} ${eventText(event, asked)}`);
}

// ---- watching ----------------------------------------------------------------------------------

// What changed between two versions of a job, as the lines a person wants to read.
function changes(before, after) {
    const lines = [];
    const changed = (column) => JSON.stringify(before?.[column] ?? null) !== JSON.stringify(after[column] ?? null);
    if (!before) lines.push(`new job: ${cut(after.transcript)}`);
    if (changed('status')) lines.push(`status: ${after.status}`);
    if (changed('session_id') && after.session_id) lines.push(`Claude conversation: ${after.session_id}`);
    if (changed('progress') && after.progress) lines.push(`progress: ${after.progress}`);
    if (changed('ask') && Array.isArray(after.ask?.questions)) {
        lines.push('Claude asks:', ...questionLines(after.ask.questions));
    } else if (changed('ask') && after.ask) {
        const ask = after.ask;
        lines.push(`question: ${ask.tool ?? 'a tool'}${ask.what ? ` — ${ask.what}` : ''}`);
        if (ask.detail) lines.push(`  detail: ${cut(ask.detail, 200)}`);
        if (ask.why) lines.push(`  why: ${ask.why}`);
    }
    if (changed('answer') && after.answer) lines.push(`answer: ${after.answer}`);
    const draftColumns = ['draft_from', 'draft_to', 'draft_cc', 'draft_subject', 'draft_body'];
    if (draftColumns.some(changed) && (after.draft_body || after.draft_to?.length)) {
        lines.push(`${after.kind ?? 'draft'}:`);
        if (after.draft_from) lines.push(`  from: ${after.draft_from}`);
        if (after.draft_to?.length) lines.push(`  to: ${after.draft_to.join(', ')}`);
        if (after.draft_cc?.length) lines.push(`  cc: ${after.draft_cc.join(', ')}`);
        if (after.draft_subject) lines.push(`  subject: ${after.draft_subject}`);
        if (after.draft_body) lines.push(...String(after.draft_body).split('\n').map((line) => `  | ${line}`));
    }
    if (changed('sent_at') && after.sent_at) lines.push(`sent at ${clock(new Date(after.sent_at))}`);
    if (changed('error') && after.error) lines.push(`error: ${after.error}`);
    return lines;
}

// Claude's own questions, each with its numbered options.
function questionLines(questions) {
    const lines = [];
    for (const question of questions) {
        const header = question.header ? `${question.header}: ` : '';
        lines.push(`  ${header}${question.question}${question.multi_select ? ' (one or more)' : ''}`);
        question.options.forEach((option, i) => {
            lines.push(`    ${i + 1}. ${option.label}${option.description ? ` — ${option.description}` : ''}`);
        });
    }
    return lines;
}

// Questions put to the person at the terminal, one at a time.
class Prompter {
    constructor(enabled) {
        this.enabled = enabled;
        this.queue = Promise.resolve();
        this.asked = new Set();
        this.rl = null;
    }

    offer(key, question, act) {
        if (!this.enabled || this.asked.has(key)) return;
        this.asked.add(key);
        this.queue = this.queue.then(async () => {
            this.rl ??= readline.createInterface({ input: process.stdin, output: process.stdout });
            try {
                await act(await this.prompt(question));
            } catch (error) {
                console.error(`phone: ${error.message}`);
            }
        });
    }

    // One more question within an offer: the answer, trimmed.
    async prompt(question) {
        return (await new Promise((resolve) => this.rl.question(question, resolve))).trim();
    }

    close() {
        this.rl?.close();
    }
}

async function watch(id, options) {
    await signedIn();
    client.auth.startAutoRefresh();
    const known = new Map();
    const prompter = new Prompter(!options.noPrompt && !asJson && process.stdin.isTTY === true);
    let finish;
    const finished = new Promise((resolve) => {
        finish = resolve;
    });

    const show = (row) => {
        const lines = options.history ? [] : changes(known.get(row.id), row);
        known.set(row.id, row);
        if (asJson) {
            if (lines.length) console.log(JSON.stringify({ at: new Date().toISOString(), job: row }));
        } else {
            for (const line of lines) console.log(`${clock()}  ${row.id.slice(0, 8)}  ${line}`);
        }
        ask(row);
        if (options.until.length && options.until.includes(row.status) && (!id || row.id === id)) finish(0);
    };

    const answerPrompt = (question) =>
        `${question.question} [${question.multi_select ? 'numbers' : 'a number'}, your own words, or deny] `;

    const ask = (row) => {
        if (row.ask && !row.ask_reply && Array.isArray(row.ask.questions)) {
            prompter.offer(`ask:${row.id}:${row.ask.id}`, answerPrompt(row.ask.questions[0]), async (first) => {
                const answers = {};
                for (const [i, question] of row.ask.questions.entries()) {
                    const text = i === 0 ? first : await prompter.prompt(answerPrompt(question));
                    if (text.toLowerCase() === 'deny') {
                        await writeAnswer(await jobRow(row.id, 'id, ask'), 'deny');
                        return console.log('Answered: deny');
                    }
                    if (!text) return console.log('Not answered; use "phone answer" later.');
                    answers[question.question] = numbered(question, text) ?? text;
                }
                const job = await jobRow(row.id, 'id, ask');
                if (job.ask?.id !== row.ask.id) return console.log('The question was withdrawn meanwhile.');
                await writeReply(job, { id: job.ask.id, allow: true, answers });
                console.log('Answered.');
            });
        } else if (row.ask && !row.ask_reply) {
            const always = row.ask.can_always === true;
            prompter.offer(`ask:${row.id}:${row.ask.id}`, `Allow ${row.ask.tool ?? 'this'}? [allow/${always ? 'always/' : ''}deny] `,
                async (text) => {
                    const choice = { a: 'allow', allow: 'allow', al: 'always', always: 'always', d: 'deny', deny: 'deny' }[text.toLowerCase()];
                    if (!choice) return console.log('Not answered; use "phone answer" later.');
                    const reply = await writeAnswer(await jobRow(row.id, 'id, ask'), choice);
                    console.log(`Answered: ${reply.allow ? (reply.always ? 'always' : 'allow') : 'deny'}`);
                });
        }
        if (row.status === 'drafted') {
            const email = row.kind === 'email';
            prompter.offer(`draft:${row.id}:${row.finished_at}:${row.error}`,
                `Send this ${row.kind ?? 'draft'}? [send/${email ? 'keep as draft/' : ''}leave] `, async (answer) => {
                    const text = answer.toLowerCase();
                    if (text.startsWith('s')) await moveDraftRow(await jobRow(row.id, 'id, status, kind'), 'send_requested');
                    else if (email && text.startsWith('k')) await moveDraftRow(await jobRow(row.id, 'id, status, kind'), 'draft_requested');
                    else return console.log('Left as it is.');
                    console.log('Done.');
                });
        }
    };

    // With --history, the jobs' events instead of the changes of their rows, each once.
    const asked = new Map();
    const printed = new Set();
    const showEvent = (event) => {
        if (printed.has(event.id)) return;
        printed.add(event.id);
        if (asJson) console.log(JSON.stringify({ event }));
        else console.log(`${clock(new Date(event.at))}  ${String(event.job_id).slice(0, 8)}  ${eventText(event, asked)}`);
    };

    const reread = async () => {
        if (options.history && id) {
            try {
                for (const event of await jobHistory(id)) showEvent(event);
            } catch (error) {
                console.error(`phone: ${error.message}`);
            }
        }
        let query = client.from('jobs').select('*');
        query = id ? query.eq('id', id) : query.order('created_at', { ascending: false }).limit(20);
        const { data, error } = await query;
        if (error) return console.error(`phone: could not read the jobs: ${error.message}`);
        if (id && !data.length) {
            console.error(`phone: no job ${id}`);
            return finish(1);
        }
        for (const row of [...data].reverse()) show(row);
    };

    // Subscribe first, then read: a change made in between is seen twice rather than never.
    const filter = id ? { filter: `id=eq.${id}` } : {};
    let channel = client.channel(`phone-${process.pid}`);
    if (options.history) {
        const ofJob = id ? { filter: `job_id=eq.${id}` } : {};
        channel = channel.on('postgres_changes', { event: 'INSERT', schema: 'public', table: 'job_events', ...ofJob }, (payload) =>
            showEvent(payload.new));
    }
    channel = channel
        .on('postgres_changes', { event: '*', schema: 'public', table: 'jobs', ...filter }, (payload) => {
            if (payload.eventType === 'DELETE') {
                if (!asJson && !options.history) console.log(`${clock()}  ${String(payload.old.id).slice(0, 8)}  deleted`);
                known.delete(payload.old.id);
                return;
            }
            show(payload.new);
        });
    let joinedOnce = false;
    channel.subscribe((status, error) => {
        if (status === 'SUBSCRIBED') {
            if (!joinedOnce) say(`${clock()}  watching ${id ?? 'every job'} (Ctrl-C to stop)`, { watching: id ?? 'every job' });
            joinedOnce = true;
            reread();
        } else if (status === 'CHANNEL_ERROR' || status === 'TIMED_OUT') {
            console.error(`phone: the live feed dropped (${error?.message ?? status.toLowerCase()}); reconnecting`);
        }
    });

    let timer;
    if (options.timeout > 0) {
        timer = setTimeout(() => {
            console.error(`phone: gave up after ${options.timeout} s`);
            finish(1);
        }, options.timeout * 1000);
    }
    process.once('SIGINT', () => finish(0));
    const code = await finished;
    clearTimeout(timer);
    prompter.close();
    await client.removeChannel(channel);
    client.auth.stopAutoRefresh();
    return code;
}

// ---- command line ------------------------------------------------------------------------------

function parse(argv) {
    const positional = [];
    const options = { until: [], timeout: 0, noPrompt: false, history: false, picks: [] };
    for (let i = 0; i < argv.length; i++) {
        const arg = argv[i];
        const value = () => {
            if (i + 1 >= argv.length) throw new PhoneError(`${arg} needs a value.`);
            return argv[++i];
        };
        if (arg === '--json') asJson = true;
        else if (arg === '--follows') options.follows = value();
        else if (arg === '--revises') options.revises = value();
        else if (arg === '--until') options.until = value().split(',').filter(Boolean);
        else if (arg === '--timeout') options.timeout = Number(value());
        else if (arg === '--no-prompt') options.noPrompt = true;
        else if (arg === '--history') options.history = true;
        else if (arg === '--choose') options.picks.push({ choose: value() });
        else if (arg === '--other') options.picks.push({ other: value() });
        else if (arg === '-h' || arg === '--help') positional.unshift('help');
        else if (arg.startsWith('--')) throw new PhoneError(`Unknown option ${arg}.`);
        else positional.push(arg);
    }
    if (options.follows && options.revises) throw new PhoneError('A dictation either follows or revises a job, not both.');
    if (!Number.isFinite(options.timeout) || options.timeout < 0) throw new PhoneError('--timeout takes a number of seconds.');
    if (options.until.some((s) => s === 'final')) options.until = [...options.until.filter((s) => s !== 'final'), ...finalStatuses];
    return { positional, options };
}

async function main() {
    const { positional, options } = parse(process.argv.slice(2));
    const [command, ...args] = positional;
    const need = (count) => {
        if (args.length !== count) throw new PhoneError(`"${command}" takes ${count} argument${count === 1 ? '' : 's'}.\n${usage}`);
    };
    switch (command) {
    case 'signup': need(2); return signUp(...args);
    case 'signin': need(2); return signIn(...args);
    case 'signout': need(0); return signOut();
    case 'pair': need(0); return pair();
    case 'dictate': need(1); return dictate(args[0], options);
    case 'watch': if (args.length > 1) need(1); return watch(args[0], options);
    case 'answer':
        if (options.picks.length) {
            need(1);
            return answerQuestions(args[0], options.picks);
        }
        need(2);
        return answer(...args);
    case 'send': need(1); return moveDraft(args[0], 'send_requested');
    case 'draft': need(1); return moveDraft(args[0], 'draft_requested');
    case 'restart-mac': need(0); return restartMac();
    case 'macs': need(0); return macs();
    case 'forget-mac': if (args.length > 0) need(1); return forgetMac(args[0]);
    case 'jobs': need(0); return jobs();
    case 'history': need(1); return history(args[0]);
    case 'sender': need(2); return addSender(...args);
    case 'help': console.log(usage); return 0;
    default:
        console.error(usage);
        return 2;
    }
}

try {
    const code = await main();
    process.exit(typeof code === 'number' ? code : 0);
} catch (error) {
    console.error(`phone: ${error instanceof PhoneError ? error.message : error.stack ?? error}`);
    process.exit(error instanceof PhoneError ? 1 : 3);
}
