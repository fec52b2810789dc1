<?php
// Appended to every request of the tideways_xhprof configuration.
tideways_xhprof_disable();
