// The packages every function uses, pinned here once; deno.lock holds their checksums.
export { createClient } from 'npm:@supabase/supabase-js@2.109.0';
export type { SupabaseClient } from 'npm:@supabase/supabase-js@2.109.0';
export { default as postgres } from 'npm:postgres@3.4.7';
export type { Row, TransactionSql } from 'npm:postgres@3.4.7';
