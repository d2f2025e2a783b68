// Small pieces the screens share: the dictation box, notices, a confirmation, text fields.
import { useSignal } from '@preact/signals';
import type { ComponentChildren } from 'preact';
import { useEffect, useId, useRef } from 'preact/hooks';
import * as api from './api';
import { connection } from './api';
import type { Job } from './types';

export function Notice({
    tone = 'info',
    children,
}: {
    tone?: 'info' | 'warn' | 'error' | 'ok';
    children: ComponentChildren;
}) {
    return (
        <div class={`notice notice-${tone}`} role={tone === 'error' ? 'alert' : 'status'}>
            {children}
        </div>
    );
}

// A field with its label above it; `hint` is said to screen readers too.
export function Field(props: {
    label: string;
    value: string;
    onInput: (value: string) => void;
    type?: string;
    autocomplete?: string;
    multiline?: boolean;
    rows?: number;
    hint?: string;
    placeholder?: string;
    disabled?: boolean;
    required?: boolean;
    invalid?: boolean;
    // Choices offered while typing (a datalist's id).
    list?: string;
}) {
    const id = useId();
    const hintId = props.hint ? `${id}-hint` : undefined;
    const common = {
        id,
        value: props.value,
        disabled: props.disabled,
        required: props.required,
        placeholder: props.placeholder,
        'aria-describedby': hintId,
        'aria-invalid': props.invalid || undefined,
        onInput: (e: Event) => props.onInput((e.currentTarget as HTMLInputElement).value),
    };
    return (
        <div class="field">
            <label for={id}>{props.label}</label>
            {props.multiline ? (
                <textarea rows={props.rows ?? 3} {...common} />
            ) : (
                <input type={props.type ?? 'text'} autocomplete={props.autocomplete} list={props.list} {...common} />
            )}
            {props.hint && (
                <p class="hint" id={hintId}>
                    {props.hint}
                </p>
            )}
        </div>
    );
}

// A question put before something that cannot be undone; a modal dialog with its own focus.
export function Confirm(props: {
    title: string;
    children: ComponentChildren;
    confirm: string;
    onConfirm: () => void;
    onCancel: () => void;
}) {
    const ref = useRef<HTMLDialogElement>(null);
    const titleId = useId();
    useEffect(() => {
        const dialog = ref.current;
        if (dialog && !dialog.open) dialog.showModal();
        return () => dialog?.close();
    }, []);
    return (
        <dialog ref={ref} class="confirm" aria-labelledby={titleId} onCancel={props.onCancel}>
            <h2 id={titleId}>{props.title}</h2>
            <div class="confirm-body">{props.children}</div>
            <div class="actions">
                <button type="button" class="danger" onClick={props.onConfirm}>
                    {props.confirm}
                </button>
                <button type="button" class="secondary" onClick={props.onCancel} autofocus>
                    Cancel
                </button>
            </div>
        </dialog>
    );
}

// Why nothing can be sent now, or null when it can.
export function cannotSend(): string | null {
    if (connection.value === 'offline')
        return 'Offline: nothing was sent. Send it again once this phone has a network.';
    if (connection.value === 'unreachable') return "Can't reach your account: nothing was sent. Try again in a moment.";
    return null;
}

interface SpeechResult {
    isFinal: boolean;
    0: { transcript: string };
}
interface Recognition {
    lang: string;
    interimResults: boolean;
    continuous: boolean;
    onresult: ((event: { resultIndex: number; results: ArrayLike<SpeechResult> }) => void) | null;
    onend: (() => void) | null;
    onerror: ((event: { error: string }) => void) | null;
    start(): void;
    stop(): void;
}
type RecognitionClass = new () => Recognition;

function recognitionClass(): RecognitionClass | null {
    const w = window as unknown as { SpeechRecognition?: RecognitionClass; webkitSpeechRecognition?: RecognitionClass };
    return w.SpeechRecognition ?? w.webkitSpeechRecognition ?? null;
}

// The dictation box: words typed or spoken, sent as a job. Text that could not be sent stays in the
// box with the reason; nothing is queued to send later.
export function Dictation(props: {
    label?: string;
    send?: string;
    link?: { follows?: string; revises?: string };
    onSent: (job: Job) => void;
    autofocus?: boolean;
}) {
    const text = useSignal('');
    const busy = useSignal(false);
    const problem = useSignal<string | null>(null);
    const listening = useSignal(false);
    const recognition = useRef<Recognition | null>(null);
    const Speech = recognitionClass();
    const id = useId();

    useEffect(() => () => recognition.current?.stop(), []);

    const send = async (event: Event) => {
        event.preventDefault();
        if (busy.value) return;
        const words = text.value.trim();
        if (!words) {
            problem.value = 'Nothing to send yet: say or type what Claude should do.';
            return;
        }
        const blocked = cannotSend();
        if (blocked) {
            problem.value = blocked;
            return;
        }
        recognition.current?.stop();
        busy.value = true;
        problem.value = null;
        try {
            const job = await api.dictate(words, props.link);
            text.value = '';
            props.onSent(job);
        } catch (error) {
            problem.value = error instanceof Error ? `${error.message} The words are still in the box.` : String(error);
        } finally {
            busy.value = false;
        }
    };

    const listen = () => {
        if (!Speech) return;
        if (listening.value) {
            recognition.current?.stop();
            return;
        }
        const r = new Speech();
        r.lang = navigator.language;
        r.interimResults = false;
        r.continuous = true;
        const before = text.value;
        let heard = '';
        r.onresult = (e) => {
            for (let i = e.resultIndex; i < e.results.length; i++)
                if (e.results[i].isFinal) heard += (heard ? ' ' : '') + e.results[i][0].transcript.trim();
            text.value = [before.trim(), heard].filter(Boolean).join(' ');
        };
        r.onerror = (e) => {
            problem.value =
                e.error === 'not-allowed'
                    ? 'The microphone is not allowed for this page: type instead, or allow it in the browser.'
                    : 'The microphone stopped: type instead, or try again.';
        };
        r.onend = () => (listening.value = false);
        recognition.current = r;
        problem.value = null;
        listening.value = true;
        r.start();
    };

    return (
        <form class="dictation" onSubmit={send}>
            <label for={id}>{props.label ?? 'Dictation'}</label>
            <textarea
                id={id}
                rows={3}
                value={text.value}
                onInput={(e) => (text.value = e.currentTarget.value)}
                autofocus={props.autofocus}
                onKeyDown={(e) => {
                    if (e.key === 'Enter' && (e.metaKey || e.ctrlKey)) void send(e);
                }}
            />
            {problem.value && <Notice tone="error">{problem.value}</Notice>}
            <div class="actions">
                <button type="submit" disabled={busy.value}>
                    {busy.value ? 'Sending…' : (props.send ?? 'Send')}
                </button>
                {Speech && (
                    <button type="button" class="secondary" aria-pressed={listening.value} onClick={listen}>
                        {listening.value ? 'Stop listening' : 'Speak'}
                    </button>
                )}
            </div>
        </form>
    );
}

// Runs an action once per tap, with its outcome as a sentence.
export function useAction() {
    const busy = useSignal(false);
    const error = useSignal<string | null>(null);
    const done = useSignal<string | null>(null);
    const run = async (act: () => Promise<string | null | void>) => {
        if (busy.value) return;
        busy.value = true;
        error.value = null;
        done.value = null;
        try {
            done.value = (await act()) ?? null;
        } catch (e) {
            error.value = e instanceof Error ? e.message : String(e);
        } finally {
            busy.value = false;
        }
    };
    return { busy, error, done, run };
}
