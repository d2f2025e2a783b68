import { describe, expect, it } from 'vitest';
import { cut, describeHistory, eventText } from '../src/history';
import { answerText, splitAddresses } from '../src/answers';
import type { JobEvent, Question } from '../src/types';
import { waitsFor } from '../src/waits';

const mac = { by: 'mac', mac: { name: 'Studio' } };
const phone = { by: 'phone' };

function event(kind: string, detail: Record<string, unknown>, id = 1): JobEvent {
    return { id, job_id: 'j', at: '2026-12-18T10:00:00Z', kind, detail };
}

describe('a job history in words', () => {
    it.each([
        [
            'dictated',
            { ...phone, transcript: 'Email Sam', follows: '0123456789ab' },
            'phone dictated “Email Sam” (continuing 01234567)',
        ],
        ['status', { ...mac, to: 'working' }, 'Mac (Studio) started on it'],
        [
            'status',
            {
                ...mac,
                to: 'drafted',
                draft: { kind: 'email', from: 'me@x.io', to: ['a@x.io'], subject: 'Hi' },
                error: 'Held for you to check: a@x.io is new.',
            },
            'Mac (Studio) drafted an email from me@x.io to a@x.io “Hi”: Held for you to check: a@x.io is new.',
        ],
        ['status', { ...phone, to: 'send_requested' }, 'phone asked to send it'],
        ['status', { by: 'mac', to: 'send_requested' }, 'Mac sent it on for sending'],
        [
            'status',
            { ...mac, to: 'sent', recipients: { to: ['a@x.io'], cc: ['b@x.io'] } },
            'Mac (Studio) sent to a@x.io, cc b@x.io',
        ],
        ['status', { ...phone, to: 'discarded' }, 'phone chose not to send it'],
        ['status', { ...mac, to: 'discarded' }, 'Mac (Studio) set it aside for the draft that revised it'],
        ['status', { to: 'failed', error: 'The Mac stopped.' }, 'the backend marked it failed: The Mac stopped.'],
        ['status', { ...mac, from: 'x', to: 'y' }, 'Mac (Studio) moved it from x to y'],
        ['mystery', {}, 'the backend mystery'],
    ])('%s %j', (kind, detail, words) => {
        expect(eventText(event(kind, detail), new Map())).toBe(words);
    });

    it('names the question an answer answered, from earlier in the same history', () => {
        const lines = describeHistory([
            event(
                'asked',
                { ...mac, question: 7, tool: 'Bash', what: 'Remove the build folder', detail: 'rm -rf build' },
                1,
            ),
            event('answered', { ...phone, question: 7, allow: true, always: true }, 2),
            event(
                'asked',
                {
                    ...mac,
                    question: 'q2',
                    questions: [{ question: 'Which?', options: [{ label: 'A' }, { label: 'B' }] }],
                },
                3,
            ),
            event('answered', { ...phone, question: 'q2', allow: true, answers: { 'Which?': 'B' } }, 4),
            event('answered', { ...phone, question: 'gone', allow: false }, 5),
        ]).map((line) => line.text);
        expect(lines).toEqual([
            'Mac (Studio) asked to use Bash — Remove the build folder: rm -rf build',
            'phone always allowed Bash — Remove the build folder',
            'Mac (Studio) asked: Which? (A / B)',
            'phone answered “Which?” B',
            'phone denied the question',
        ]);
    });

    it('cuts long texts by characters, not code units, ending with an ellipsis', () => {
        expect(cut('a'.repeat(60))).toBe('a'.repeat(60));
        expect(cut('😀'.repeat(61))).toBe(`${'😀'.repeat(59)}…`);
        expect(cut(null)).toBe('');
    });

    it('keeps markup in a history as the text it is', () => {
        expect(eventText(event('dictated', { ...phone, transcript: '<img src=x onerror=alert(1)>' }), new Map())).toBe(
            'phone dictated “<img src=x onerror=alert(1)>”',
        );
    });
});

describe("an answer to Claude's question", () => {
    const one: Question = { question: 'Which?', options: [{ label: 'A' }, { label: 'B' }, { label: 'C' }] };
    const many: Question = { ...one, multi_select: true };
    it.each([
        [one, { labels: ['B'], other: false, words: '' }, 'B'],
        [one, { labels: [], other: true, words: '  my own  ' }, 'my own'],
        [one, { labels: [], other: true, words: '   ' }, null],
        [one, { labels: [], other: false, words: '' }, null],
        [many, { labels: ['C', 'A'], other: false, words: '' }, 'A, C'],
        [many, { labels: ['B'], other: true, words: 'and D' }, 'B, and D'],
    ])('%# gives %j', (question, pick, answer) => {
        expect(answerText(question, pick)).toBe(answer);
    });
});

describe('addresses typed in a draft', () => {
    it('splits on commas, semicolons and lines, dropping blanks', () => {
        expect(splitAddresses(' a@x.io, b@x.io;\n\n c@x.io ,')).toEqual(['a@x.io', 'b@x.io', 'c@x.io']);
        expect(splitAddresses('  ')).toEqual([]);
    });
});

describe('what a job waits for', () => {
    const ask = { id: 7, tool: 'Bash' };
    it.each([
        [{ status: 'working', ask, ask_reply: null }, 'question'],
        [{ status: 'working', ask, ask_reply: { id: '7', allow: true } }, null],
        [{ status: 'working', ask, ask_reply: { id: 6, allow: true } }, 'question'],
        [{ status: 'drafted', ask: null, ask_reply: null }, 'draft'],
        [{ status: 'sending', ask: null, ask_reply: null }, null],
    ])('%j', (job, waits) => {
        expect(waitsFor(job)).toBe(waits);
    });
});
