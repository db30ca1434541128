// The resource number of the program's icon, shared by the resource script that builds it into
// the Windows executable and by the tray that shows it. A plain macro: the resource compiler
// reads this file too. Explorer shows the icon group with the lowest number as the program's.
#pragma once

#define EDGE_APP_ICON 1
