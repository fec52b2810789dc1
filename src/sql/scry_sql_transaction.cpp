/*
 * Writes a transaction's id, summed affected rows (-1 when none counted), optional parent id and
 * duration into its report entry.
 */
#include "sql/scry_sql_transaction.h"

#include "scry.pb.h"

namespace Scry::Sql {

void Transaction::do_report(korva::protobuf::Scry::SqlTransaction& entry) const {
    entry.set_id(id_);
    entry.set_affected_rows(affectedRows);
    if (parentId_) entry.set_parent(*parentId_);
    entry.mutable_duration()->set_seconds(duration.sec);
    entry.mutable_duration()->set_nanos(duration.nsec);
}

}  // namespace Scry::Sql
