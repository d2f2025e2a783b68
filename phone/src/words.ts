// How the phone says statuses and times, in the person's locale.
import type { Job } from './types';

const statusWords: Record<string, string> = {
    queued: 'Waiting for your Mac',
    working: 'Claude is working on it',
    answered: 'Answered',
    drafted: 'Drafted',
    send_requested: 'Sending',
    sending: 'Sending',
    sent: 'Sent',
    draft_requested: "Saving to Mail's Drafts",
    in_mail_drafts: "Saved to Mail's Drafts",
    discarded: 'Not sent',
    failed: 'Failed',
};

export function statusText(job: Pick<Job, 'status'>): string {
    return statusWords[job.status] ?? job.status;
}

export function kindText(kind: string | null): string {
    return kind === 'email' ? 'email' : kind === 'text' ? 'text' : 'draft';
}

function date(value: string | Date): Date {
    return typeof value === 'string' ? new Date(value) : value;
}

const timeOnly = new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit' });
const dayAndTime = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });
const timeWithSeconds = new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit', second: '2-digit' });

// A time today as the hour and minute; another day's with its date.
export function when(value: string | Date, now = new Date()): string {
    const d = date(value);
    return d.toDateString() === now.toDateString() ? timeOnly.format(d) : dayAndTime.format(d);
}

export function preciseTime(value: string | Date, now = new Date()): string {
    const d = date(value);
    return d.toDateString() === now.toDateString() ? timeWithSeconds.format(d) : dayAndTime.format(d);
}

const relative = new Intl.RelativeTimeFormat(undefined, { numeric: 'auto' });

// "2 minutes ago", "yesterday".
export function ago(value: string | Date, now = new Date()): string {
    const seconds = Math.round((date(value).getTime() - now.getTime()) / 1000);
    const steps: [Intl.RelativeTimeFormatUnit, number][] = [
        ['second', 60],
        ['minute', 60],
        ['hour', 24],
        ['day', 30],
        ['month', 12],
    ];
    let amount = seconds;
    for (const [unit, size] of steps) {
        if (Math.abs(amount) < size)
            return relative.format(unit === 'second' && Math.abs(amount) < 10 ? 0 : amount, unit);
        amount = Math.round(amount / size);
    }
    return relative.format(amount, 'year');
}

export function plural(count: number, one: string, many: string): string {
    return `${count} ${count === 1 ? one : many}`;
}
