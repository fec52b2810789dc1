<?php
// Which server and configuration answered: the bench asks before it loads a server.
echo php_sapi_name(), ' ', extension_loaded('quorix') ? 'quorix' : (extension_loaded('observer_floor') ? 'floor' : 'plain'), ' ', ini_get('quorix.cache_dir'), "\n";
