// The rows the phone reads and writes, as the backend keeps them.

export type JobStatus =
    | 'queued'
    | 'working'
    | 'answered'
    | 'drafted'
    | 'send_requested'
    | 'sending'
    | 'sent'
    | 'draft_requested'
    | 'in_mail_drafts'
    | 'discarded'
    | 'failed';

export const finalStatuses: readonly JobStatus[] = ['answered', 'sent', 'in_mail_drafts', 'discarded', 'failed'];

export interface QuestionOption {
    label: string;
    description?: string;
}

// One of Claude's own questions, with the options it offers.
export interface Question {
    question: string;
    header?: string;
    multi_select?: boolean;
    options: QuestionOption[];
}

// The open question on a job: a permission question (tool, what, detail, why) or, with `questions`,
// Claude's own questions.
export interface Ask {
    id: string | number;
    tool?: string | null;
    what?: string | null;
    detail?: string | null;
    why?: string | null;
    can_always?: unknown;
    questions?: Question[];
}

export interface AskReply {
    id: string | number;
    allow: boolean;
    always?: boolean;
    answers?: Record<string, string>;
}

export interface Job {
    id: string;
    created_at: string;
    transcript: string;
    status: JobStatus | string;
    kind: 'answer' | 'email' | 'text' | string | null;
    draft_from: string | null;
    draft_to: unknown[] | null;
    draft_cc: unknown[] | null;
    draft_subject: string | null;
    draft_body: string | null;
    answer: string | null;
    error: string | null;
    revises: string | null;
    follows: string | null;
    session_id: string | null;
    progress: string | null;
    ask: Ask | null;
    ask_reply: AskReply | null;
    sent_at: string | null;
    finished_at: string | null;
}

// The columns of a job the phone shows; the rest (the owner, the claim) are the backend's affair.
export const jobColumns =
    'id, created_at, transcript, status, kind, draft_from, draft_to, draft_cc, draft_subject, draft_body, ' +
    'answer, error, revises, follows, session_id, progress, ask, ask_reply, sent_at, finished_at';

export interface JobEvent {
    id: number;
    job_id: string;
    at: string;
    kind: string;
    detail: Record<string, unknown> | null;
}

export interface Sender {
    id: string;
    address: string;
    name: string;
    use_for: string | null;
    sign_off: string | null;
    position: number | null;
}

export interface Mac {
    id: string;
    install: string | null;
    name: string | null;
    paired_at: string;
    last_check_in: string | null;
    online: boolean;
    claude_ok?: boolean | null;
    mail_ok?: boolean | null;
}

export interface DraftEdit {
    draft_from: string | null;
    draft_to: string[];
    draft_cc: string[];
    draft_subject: string | null;
    draft_body: string;
}
