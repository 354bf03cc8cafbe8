//go:build tools

// Package nodebins only names the commands that scripts/node-bins.sh builds, so that
// `go mod tidy` keeps their dependencies.
package nodebins

import (
	_ "k8s.io/kubernetes/cmd/kube-controller-manager"
	_ "k8s.io/kubernetes/cmd/kube-proxy"
	_ "k8s.io/kubernetes/cmd/kube-scheduler"
	_ "k8s.io/kubernetes/cmd/kubelet"
)
