// The database, reached over SUPABASE_DB_URL. The backend's logic is in SQL functions of the private
// schema `parlevo`, which the REST API does not serve; each call runs in a transaction as the role the
// REST API would use, with the caller's JWT claims set, so auth.uid() and the grants work as they do
// for every other request.
import { postgres, type TransactionSql } from './deps.ts';

type Sql = ReturnType<typeof postgres>;
export type Tx = TransactionSql;
export type Claims = Record<string, unknown>;

let sql: Sql | undefined;

// A libpq URL may name a Unix socket folder in its `host` parameter (and then no host before the
// path), which the driver does not read: it gets the socket as `path`.
function connect(url: string): Sql {
    const parsed = new URL(url.replace(/^(postgres(?:ql)?:\/\/[^/?#]*@)(?=\/)/, '$1localhost'));
    const socketDir = parsed.searchParams.get('host');
    const options: Record<string, unknown> = { max: 4, idle_timeout: 20, prepare: false, onnotice: () => {} };
    if (socketDir?.startsWith('/')) {
        parsed.searchParams.delete('host');
        options.path = `${socketDir}/.s.PGSQL.${parsed.port || '5432'}`;
    }
    return postgres(parsed.toString(), options);
}

function db(): Sql {
    const url = Deno.env.get('SUPABASE_DB_URL');
    if (!url) throw new Error('SUPABASE_DB_URL is not set');
    sql ??= connect(url);
    return sql;
}

// Runs `work` in one transaction as `role` with `claims`.
export async function asRole<T>(role: string, claims: Claims, work: (tx: Tx) => Promise<T>): Promise<T> {
    return (await db().begin(async (tx: Tx) => {
        await tx`select set_config('role', ${role}, true), set_config('request.jwt.claims', ${JSON.stringify(claims)}, true)`;
        return await work(tx);
    })) as T;
}

// The functions service itself: what the callers without a session may ask of it.
export function asService<T>(work: (tx: Tx) => Promise<T>): Promise<T> {
    return asRole('service_role', { role: 'service_role' }, work);
}
