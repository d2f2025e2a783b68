#pragma once

#include "db.h"

#include <QString>

// The platform pieces the backend definition relies on, then the definition itself.

//! Creates roles, the auth schema and its helpers, the extensions schema and the realtime
//! publication where they are missing.
void applyPlatform(Db &db);

//! Applies the files `<digits>_<name>.sql` of `dir` in numeric order, each once (recorded in
//! supabase_migrations.schema_migrations), each in its own transaction. Throws on the first failure.
void applyMigrations(Db &db, const QString &dir);
