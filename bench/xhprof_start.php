<?php
// Prepended to every request of the tideways_xhprof configuration: wall time only.
tideways_xhprof_enable();
