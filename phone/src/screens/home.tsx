// Home: the dictation box and the jobs, live, newest first, with those that wait for the person on top.
import { useEffect, useRef } from 'preact/hooks';
import { Dictation, Notice } from '../components';
import * as jobs from '../jobs';
import type { Job } from '../types';
import { kindText, statusText, when } from '../words';

function waitingLine(job: Job): string | null {
    const waits = jobs.waitsFor(job);
    if (waits === 'question') return job.ask?.questions ? 'Claude asks you something' : 'Your Mac asks for your OK';
    if (waits === 'draft') return `The ${kindText(job.kind)} waits for you`;
    return null;
}

export function JobCard({ job }: { job: Job }) {
    const waiting = waitingLine(job);
    return (
        <li class={`job${waiting ? ' waits' : ''}`}>
            <a class="job-link" href={`#/job/${job.id}`}>
                <span class="job-transcript">{job.transcript}</span>
            </a>
            <p class="job-meta">
                <span class={`status status-${job.status}`}>{statusText(job)}</span>
                <span aria-hidden="true"> · </span>
                <time dateTime={job.created_at}>{when(job.created_at)}</time>
            </p>
            {waiting && <p class="job-waits">{waiting}</p>}
            {job.status === 'working' && job.progress && <p class="job-progress">{job.progress}</p>}
            {job.answer && <p class="job-answer">{job.answer}</p>}
            {job.error && <p class="job-error">{job.error}</p>}
        </li>
    );
}

export function Home() {
    const { waiting, rest } = jobs.ordered.value;
    const readOnly = jobs.fromDevice.value;
    const sentinel = useRef<HTMLDivElement>(null);

    useEffect(() => {
        const target = sentinel.current;
        if (!target || !('IntersectionObserver' in window)) return;
        const observer = new IntersectionObserver((entries) => {
            if (entries.some((e) => e.isIntersecting)) void jobs.loadOlder();
        });
        observer.observe(target);
        return () => observer.disconnect();
    }, []);

    return (
        <section>
            <h1 class="visually-hidden">Jobs</h1>
            {readOnly ? (
                <Notice tone="warn">
                    Read-only: the jobs this phone last saw. Nothing can be sent until it reaches your account again.
                </Notice>
            ) : (
                <Dictation onSent={(job) => jobs.show(job)} />
            )}
            {waiting.length > 0 && (
                <>
                    <h2>Waiting for you</h2>
                    <ul class="jobs">
                        {waiting.map((job) => (
                            <JobCard key={job.id} job={job} />
                        ))}
                    </ul>
                </>
            )}
            <h2>Jobs</h2>
            {jobs.loadFailure.value && !readOnly && <Notice tone="error">{jobs.loadFailure.value}</Notice>}
            {!rest.length && !jobs.loading.value && !waiting.length && (
                <p class="empty">
                    No jobs yet. Say what Claude should do on your Mac, and press Send. New here?{' '}
                    <a href="#/macs/add">Add a Mac</a> first.
                </p>
            )}
            <ul class="jobs">
                {rest.map((job) => (
                    <JobCard key={job.id} job={job} />
                ))}
            </ul>
            <div ref={sentinel} class="sentinel" />
            {jobs.more.value && !readOnly && (
                <div class="actions">
                    <button
                        type="button"
                        class="secondary"
                        disabled={jobs.loading.value}
                        onClick={() => void jobs.loadOlder()}
                    >
                        {jobs.loading.value ? 'Loading…' : 'Show older jobs'}
                    </button>
                </div>
            )}
        </section>
    );
}
