# Turns the project's quorix.ini into the packaged one: every setting is shown
# commented with its default, except the one the package sets.
1,3c\
; Quorix PHP extension. Enable or disable it with phpenmod/phpdismod quorix.\
; It loads as a zend_extension (it observes the engine). Every setting below is\
; shown commented with its default; remove the ";" to change one.\
; priority=20
/^;* *quorix\.daemon_uri *=/i\
; The package's daemon listens there: QUORIX_DEVD_ENDPOINT in /etc/quorix/quorix-devd.conf.
/^quorix\.cache_dir *=/{
i\
; The package's directory, owned by www-data (the default is /opt/korva/korvaphp/var/cache).
s|=.*|= "/var/cache/php-quorix"|
b
}
s/^quorix\./;quorix./
