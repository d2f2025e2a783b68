#include "main.h"

namespace parlevo {

void start(QQuickView *, Messenger *)
{
}

} // namespace parlevo
