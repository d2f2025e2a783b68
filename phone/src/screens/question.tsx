// A job's open question: a permission question (Allow, Always allow, Deny) or Claude's own questions
// with their options and "Other" in the person's own words. One tap sends the answer once; the page
// then says it went to the Mac until the Mac closes the question.
import { useSignal } from '@preact/signals';
import { useEffect, useId } from 'preact/hooks';
import * as api from '../api';
import { cannotSend, Notice, useAction } from '../components';
import { answerText, otherLimit, type Pick } from '../answers';
import type { Ask, AskReply, Job, Question } from '../types';

function Sent() {
    return <Notice tone="ok">Your answer went to your Mac. Claude goes on once the Mac takes it.</Notice>;
}

function useReply(job: Job, ask: Ask) {
    const action = useAction();
    // An answer sent from here that the row does not show yet, with the progress line it was sent under:
    // once the row shows it, the row says whether it is still waiting or was set aside (the Mac then
    // says why on the progress line, just above).
    const sent = useSignal<{ id: string; progress: string | null } | null>(null);
    const onRow = String(job.ask_reply?.id ?? '') === String(ask.id);
    useEffect(() => {
        if (onRow) sent.value = null;
    }, [onRow]);
    const answered = onRow || (sent.value?.id === String(ask.id) && sent.value.progress === job.progress);
    const send = (reply: Omit<AskReply, 'id'>) =>
        void action.run(async () => {
            const blocked = cannotSend();
            if (blocked) throw new Error(blocked);
            const progress = job.progress;
            await api.answer(job, { id: ask.id, ...reply });
            sent.value = { id: String(ask.id), progress };
        });
    return { action, answered, send };
}

function Permission({ job, ask }: { job: Job; ask: Ask }) {
    const { action, answered, send } = useReply(job, ask);
    return (
        <section class="panel ask" aria-labelledby="ask-title">
            <h2 id="ask-title">Your Mac asks for your OK</h2>
            <p>
                Claude wants to use <strong>{ask.tool || 'a tool'}</strong>
                {ask.what ? `: ${ask.what}` : '.'}
            </p>
            {ask.detail && <pre class="detail">{ask.detail}</pre>}
            {ask.why && <p>Why: {ask.why}</p>}
            {answered ? (
                <Sent />
            ) : (
                <div class="actions">
                    <button
                        type="button"
                        disabled={action.busy.value}
                        onClick={() => send({ allow: true, always: false })}
                    >
                        Allow
                    </button>
                    {ask.can_always === true && (
                        <button
                            type="button"
                            class="secondary"
                            disabled={action.busy.value}
                            onClick={() => send({ allow: true, always: true })}
                        >
                            Always allow
                        </button>
                    )}
                    <button
                        type="button"
                        class="danger"
                        disabled={action.busy.value}
                        onClick={() => send({ allow: false, always: false })}
                    >
                        Deny
                    </button>
                </div>
            )}
            {action.error.value && <Notice tone="error">{action.error.value}</Notice>}
        </section>
    );
}

function OneQuestion(props: { question: Question; pick: Pick; onPick: (pick: Pick) => void; disabled: boolean }) {
    const { question, pick, onPick } = props;
    const name = useId();
    const multi = question.multi_select === true;
    const over = [...pick.words].length - otherLimit;
    const choose = (label: string, on: boolean) => {
        if (multi) onPick({ ...pick, labels: on ? [...pick.labels, label] : pick.labels.filter((l) => l !== label) });
        else onPick({ ...pick, labels: [label], other: false });
    };
    return (
        <fieldset class="question" disabled={props.disabled}>
            <legend>
                {question.header ? <span class="question-header">{question.header}: </span> : null}
                {question.question}
            </legend>
            <p class="hint">{multi ? 'Pick one or more.' : 'Pick one.'}</p>
            {question.options.map((option) => (
                <label class="option">
                    <input
                        type={multi ? 'checkbox' : 'radio'}
                        name={name}
                        checked={pick.labels.includes(option.label) && (multi || !pick.other)}
                        onChange={(e) => choose(option.label, e.currentTarget.checked)}
                    />
                    <span>
                        <span class="option-label">{option.label}</span>
                        {option.description && <span class="option-description">{option.description}</span>}
                    </span>
                </label>
            ))}
            <label class="option">
                <input
                    type={multi ? 'checkbox' : 'radio'}
                    name={name}
                    checked={pick.other}
                    onChange={(e) =>
                        onPick({ ...pick, other: e.currentTarget.checked, labels: multi ? pick.labels : [] })
                    }
                />
                <span class="option-label">Other</span>
            </label>
            {pick.other && (
                <div class="field">
                    <label for={`${name}-other`}>Other, in your own words</label>
                    <textarea
                        id={`${name}-other`}
                        rows={3}
                        value={pick.words}
                        aria-describedby={`${name}-count`}
                        aria-invalid={over > 0 || undefined}
                        onInput={(e) => onPick({ ...pick, words: e.currentTarget.value })}
                    />
                    <p class={`hint${over > 0 ? ' too-long' : ''}`} id={`${name}-count`}>
                        {over > 0
                            ? `Too long by ${over.toLocaleString()}: at most ${otherLimit.toLocaleString()} characters.`
                            : `At most ${otherLimit.toLocaleString()} characters (${[...pick.words].length.toLocaleString()} so far).`}
                    </p>
                </div>
            )}
        </fieldset>
    );
}

function ClaudeQuestions({ job, ask, questions }: { job: Job; ask: Ask; questions: Question[] }) {
    const { action, answered, send } = useReply(job, ask);
    const picks = useSignal<Pick[]>(questions.map(() => ({ labels: [], other: false, words: '' })));
    const problem = useSignal<string | null>(null);
    const submit = (e: Event) => {
        e.preventDefault();
        const answers: Record<string, string> = {};
        for (const [i, question] of questions.entries()) {
            const pick = picks.value[i];
            if (pick.other && [...pick.words].length > otherLimit) {
                problem.value = `“Other” takes at most ${otherLimit.toLocaleString()} characters: shorten it first.`;
                return;
            }
            const text = answerText(question, pick);
            if (!text) {
                problem.value = `Answer “${question.question}” first, or deny.`;
                return;
            }
            answers[question.question] = text;
        }
        problem.value = null;
        send({ allow: true, answers });
    };
    return (
        <section class="panel ask" aria-labelledby="ask-title">
            <h2 id="ask-title">Claude asks</h2>
            {answered ? (
                <Sent />
            ) : (
                <form onSubmit={submit}>
                    {questions.map((question, i) => (
                        <OneQuestion
                            question={question}
                            pick={picks.value[i]}
                            disabled={action.busy.value}
                            onPick={(pick) => (picks.value = picks.value.map((p, j) => (j === i ? pick : p)))}
                        />
                    ))}
                    {problem.value && <Notice tone="error">{problem.value}</Notice>}
                    <div class="actions">
                        <button type="submit" disabled={action.busy.value}>
                            Send answer
                        </button>
                        <button
                            type="button"
                            class="danger"
                            disabled={action.busy.value}
                            onClick={() => send({ allow: false })}
                        >
                            Deny
                        </button>
                    </div>
                </form>
            )}
            {action.error.value && <Notice tone="error">{action.error.value}</Notice>}
        </section>
    );
}

export function QuestionPanel({ job }: { job: Job }) {
    const ask = job.ask;
    if (!ask) return null;
    // A new question starts with nothing picked: the key makes a fresh panel for it.
    return Array.isArray(ask.questions) ? (
        <ClaudeQuestions key={String(ask.id)} job={job} ask={ask} questions={ask.questions} />
    ) : (
        <Permission key={String(ask.id)} job={job} ask={ask} />
    );
}
