// One job: what was dictated, its state, the open question or the draft, the answer, Reply, and
// its history in words, all live.
import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import * as api from '../api';
import { Dictation, Notice } from '../components';
import { describeHistory } from '../history';
import * as jobs from '../jobs';
import { go } from '../session';
import { finalStatuses, type JobEvent } from '../types';
import { preciseTime, statusText, when } from '../words';
import { DraftPanel, hasDraft } from './draft';
import { QuestionPanel } from './question';

function History({ id }: { id: string }) {
    const events = useSignal<JobEvent[]>([]);
    const problem = useSignal<string | null>(null);
    useEffect(() => {
        let live = true;
        const add = (fresh: JobEvent[]) => {
            const byId = new Map(events.value.map((e) => [e.id, e]));
            for (const event of fresh) byId.set(event.id, event);
            events.value = [...byId.values()].sort((a, b) => a.id - b.id);
        };
        const read = () =>
            api.jobHistory(id).then(
                (rows) => live && (add(rows), (problem.value = null)),
                (error: unknown) => live && (problem.value = error instanceof Error ? error.message : String(error)),
            );
        const stop = api.followHistory(
            id,
            (event) => live && add([event]),
            () => void read(),
        );
        void read();
        return () => {
            live = false;
            stop();
        };
    }, [id]);
    return (
        <section aria-labelledby="history-title">
            <h2 id="history-title">History</h2>
            {problem.value && <Notice tone="error">{problem.value}</Notice>}
            <ol class="history">
                {describeHistory(events.value).map(({ event, text }) => (
                    <li key={event.id}>
                        <time dateTime={event.at}>{preciseTime(event.at)}</time> <span>{text}</span>
                    </li>
                ))}
            </ol>
        </section>
    );
}

export function JobScreen({ id }: { id: string }) {
    const job = jobs.jobs.value.get(id);
    const missing = useSignal<string | null>(null);
    const replying = useSignal(false);

    useEffect(() => {
        if (job) return;
        api.jobById(id).then(
            (row) => (row ? jobs.show(row) : (missing.value = 'There is no such job on this account.')),
            (error: unknown) => (missing.value = error instanceof Error ? error.message : String(error)),
        );
    }, [id]);

    if (!job)
        return (
            <section>
                <p>
                    <a class="back" href="#/">
                        All jobs
                    </a>
                </p>
                {missing.value ? <Notice tone="error">{missing.value}</Notice> : <p>Loading the job…</p>}
            </section>
        );

    const final = finalStatuses.includes(job.status as never);
    const readOnly = jobs.fromDevice.value;
    return (
        <article class="job-page">
            <p>
                <a class="back" href="#/">
                    All jobs
                </a>
            </p>
            <h1 class="transcript">{job.transcript}</h1>
            <p class="job-meta" aria-live="polite">
                <span class={`status status-${job.status}`}>{statusText(job)}</span>
                <span aria-hidden="true"> · </span>
                dictated <time dateTime={job.created_at}>{when(job.created_at)}</time>
                {job.sent_at && (
                    <>
                        <span aria-hidden="true"> · </span>
                        sent <time dateTime={job.sent_at}>{when(job.sent_at)}</time>
                    </>
                )}
            </p>
            {job.status === 'working' && job.progress && <p class="job-progress">{job.progress}</p>}
            {!readOnly && <QuestionPanel job={job} />}
            {hasDraft(job) && <DraftPanel job={job} readOnly={readOnly} />}
            {job.answer && (
                <section aria-labelledby="answer-title">
                    <h2 id="answer-title">Answer</h2>
                    <p class="answer">{job.answer}</p>
                </section>
            )}
            {job.error && job.status !== 'drafted' && <Notice tone="error">{job.error}</Notice>}
            {final && !readOnly && (
                <div class="reply">
                    {replying.value ? (
                        <Dictation
                            label="Reply"
                            autofocus
                            link={{ follows: job.id }}
                            onSent={(next) => go(`/job/${next.id}`)}
                        />
                    ) : (
                        <div class="actions">
                            <button type="button" class="secondary" onClick={() => (replying.value = true)}>
                                Reply
                            </button>
                        </div>
                    )}
                </div>
            )}
            {!readOnly && <History id={job.id} />}
        </article>
    );
}
