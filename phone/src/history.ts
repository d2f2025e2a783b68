// A job's history in words, as the terminal phone prints it: "phone allowed Bash — Remove the build
// folder". Each event names who acted (a Mac, the phone or the backend) and what they did.
import type { JobEvent } from './types';

type Detail = Record<string, unknown>;

// Cuts a text to `max` characters, the last being "…".
export function cut(text: unknown, max = 60): string {
    const chars = [...String(text ?? '')];
    return chars.length <= max ? chars.join('') : `${chars.slice(0, max - 1).join('')}…`;
}

function record(value: unknown): Detail | null {
    return value && typeof value === 'object' && !Array.isArray(value) ? (value as Detail) : null;
}

function list(values: unknown): string {
    return Array.isArray(values) ? values.map(String).join(', ') : String(values ?? '');
}

function filled(values: unknown): boolean {
    return Array.isArray(values) ? values.length > 0 : Boolean(values);
}

function whoActed(detail: Detail): string {
    if (detail.by === 'mac') {
        const mac = record(detail.mac);
        return mac?.name ? `Mac (${String(mac.name)})` : 'Mac';
    }
    if (detail.by === 'phone') return 'phone';
    return 'the backend';
}

function describeDraft(draft: Detail): string {
    const parts = [draft.kind === 'email' ? 'an email' : draft.kind === 'text' ? 'a text' : 'a draft'];
    if (draft.from) parts.push(`from ${String(draft.from)}`);
    if (filled(draft.to)) parts.push(`to ${list(draft.to)}`);
    if (filled(draft.cc)) parts.push(`cc ${list(draft.cc)}`);
    if (draft.subject) parts.push(`“${cut(draft.subject)}”`);
    return parts.join(' ');
}

function describeStatus(detail: Detail): string {
    const draftDetail = record(detail.draft);
    const draft = draftDetail ? describeDraft(draftDetail) : null;
    const reason = detail.error ? `: ${String(detail.error)}` : '';
    switch (detail.to) {
        case 'working':
            return 'started on it';
        case 'answered':
            return 'answered';
        case 'drafted':
            return draft ? `drafted ${draft}${reason}` : `put it back on the phone as a draft${reason}`;
        case 'send_requested':
            if (draft) return `drafted ${draft} and sent it on for sending`;
            return detail.by === 'phone' ? 'asked to send it' : 'sent it on for sending';
        case 'draft_requested':
            return "asked to save it to Mail's Drafts";
        case 'sending':
            return 'started sending it';
        case 'sent': {
            const recipients = record(detail.recipients) ?? {};
            return `sent to ${list(recipients.to)}${filled(recipients.cc) ? `, cc ${list(recipients.cc)}` : ''}`;
        }
        case 'in_mail_drafts':
            return "saved it to Mail's Drafts";
        case 'discarded':
            return detail.by === 'phone' ? 'chose not to send it' : 'set it aside for the draft that revised it';
        case 'failed':
            return `marked it failed${reason}`;
        default:
            return `moved it from ${String(detail.from)} to ${String(detail.to)}${reason}`;
    }
}

// What a question was about, in a few words.
function questionLabel(asked: Detail | undefined): string {
    if (!asked) return 'the question';
    return `${asked.tool ? String(asked.tool) : 'a tool'}${asked.what ? ` — ${cut(asked.what, 80)}` : ''}`;
}

function questionsAsked(questions: unknown[]): string {
    return questions
        .map((q) => {
            const question = record(q) ?? {};
            const options = Array.isArray(question.options) ? question.options : [];
            const labels = options.map((o) => String(record(o)?.label ?? '')).join(' / ');
            return `${String(question.question ?? '')} (${labels})`;
        })
        .join('; ');
}

// One event in words. `asked` maps question ids to the questions met so far, so that an answer can
// say what it answered: pass the same map for every event of a job, in order.
export function eventText(event: Pick<JobEvent, 'kind' | 'detail'>, asked: Map<string, Detail>): string {
    const detail = record(event.detail) ?? {};
    let what: string;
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
                ? `asked: ${questionsAsked(detail.questions)}`
                : `asked to use ${questionLabel(detail)}${detail.detail ? `: ${cut(detail.detail, 80)}` : ''}`;
            break;
        case 'answered': {
            const label = questionLabel(asked.get(String(detail.question)));
            const answers = record(detail.answers);
            if (answers)
                what = `answered ${Object.entries(answers)
                    .map(([q, a]) => `“${q}” ${String(a)}`)
                    .join('; ')}`;
            else if (detail.allow === true) what = `${detail.always === true ? 'always allowed' : 'allowed'} ${label}`;
            else what = `denied ${label}`;
            break;
        }
        default:
            what = event.kind;
    }
    return `${whoActed(detail)} ${what}`;
}

// A whole history, oldest first, each event with its words.
export function describeHistory(events: readonly JobEvent[]): { event: JobEvent; text: string }[] {
    const asked = new Map<string, Detail>();
    return events.map((event) => ({ event, text: eventText(event, asked) }));
}
