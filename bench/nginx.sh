# Sourced by the bench scripts: nginx as the peer that serves the same bytes.

# A free loopback port.
free_port() { node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }

# Starts nginx, one worker, serving the files of DIR/www on 127.0.0.1:PORT with the program's time
# limits (5 s for a header, 35 s of keep-alive); installs nginx-light when it is missing. Sets
# nginx_master (DIR/nginx.pid) and nginx_worker.
#   start_nginx DIR PORT
start_nginx() {
  local dir=$1 port=$2 bin
  command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] ||
    apt-get install -y --no-install-recommends nginx-light >/dev/null
  bin=$(command -v nginx || echo /usr/sbin/nginx)
  mkdir -p "$dir/www" "$dir/tmp"
  chmod 755 "$(dirname "$dir")" "$dir" "$dir/www"  # the worker runs as an unprivileged user
  cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
daemon on;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_header_timeout 5s;
  keepalive_timeout 35s;
  client_body_temp_path $dir/tmp;
  proxy_temp_path $dir/tmp;
  fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp;
  scgi_temp_path $dir/tmp;
  default_type application/json;
  server { listen 127.0.0.1:$port; root $dir/www; }
}
CONF
  "$bin" -p "$dir" -c "$dir/nginx.conf"
  for _ in $(seq 50); do [ -s "$dir/nginx.pid" ] && break; sleep 0.1; done
  nginx_master=$(cat "$dir/nginx.pid")
  nginx_worker=$(pgrep -P "$nginx_master" | head -1)
}
