// What the person types or picks, turned into what the job's row holds.
import type { Question } from './types';

// "Other" in the person's own words takes at most this many characters.
export const otherLimit = 2000;

export interface Pick {
    labels: string[];
    other: boolean;
    words: string;
}

// The answer to one of Claude's questions: the picked label, or the labels joined by ", " where
// several may be picked (in the question's order), with the person's own words; null when nothing is
// picked.
export function answerText(question: Question, pick: Pick): string | null {
    const labels = question.options.map((o) => o.label).filter((label) => pick.labels.includes(label));
    const words = pick.other ? pick.words.trim() : '';
    const parts = question.multi_select ? [...labels, ...(words ? [words] : [])] : words ? [words] : labels.slice(0, 1);
    return parts.length ? parts.join(', ') : null;
}

// Addresses or numbers typed in a draft's To or Cc: split on commas, semicolons and lines, blanks dropped.
export function splitAddresses(text: string): string[] {
    return text
        .split(/[,;\n]/)
        .map((part) => part.trim())
        .filter(Boolean);
}
